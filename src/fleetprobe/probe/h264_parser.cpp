/*
 * Holds the H.264 parser's out-of-line start-code searches, which the inline tag walk reaches only
 * through parameter sets; once Stop has been called, both searches return null.
 */
#include "fleetprobe/probe/h264_parser.h"

#include "fleetprobe/probe/video_test_types.h"

namespace zel_ru2d {

bool CZRH264Parser::naluHasStartCode(const char* p) {
    return startCodeWithin(p, 4);
}

bool CZRH264Parser::paramSetUnit(const char* unit,
                                 uint32_t unitLength,
                                 int64_t remaining,
                                 bool* key) const {
    // A start code inside the unit means Annex-B units follow, so the IDR search covers all
    // remaining payload bytes, not just this unit.
    if (findFirstStartCode(unit, static_cast<int>(unitLength)) != nullptr) {
        int idrLength = 0;
        *key = getNalu(unit, static_cast<int>(remaining), &idrLength, kNalIdr) != nullptr;
        return true;
    }
    return unitLength <= kMaxPlainParamSet;
}

const char* CZRH264Parser::findFirstStartCode(const char* p, int count) const {
    if (p == nullptr || count <= 0 || m_stopped.load())
        return nullptr;
    for (int i = 0; i + 3 <= count; ++i) {
        if (p[i] != 0 || p[i + 1] != 0)
            continue;
        if (p[i + 2] == 1)
            return p + i;
        // A 4-byte code needs i+4 <= count, so trailing 00 00 00 with no fourth byte never
        // matches.
        if (i + 4 <= count && p[i + 2] == 0 && p[i + 3] == 1)
            return p + i;
    }
    return nullptr;
}

const char* CZRH264Parser::getNalu(const char* p, int count, int* length, int type) const {
    if (p == nullptr || count <= 0 || m_stopped.load())
        return nullptr;
    for (int i = 0; i + 3 < count; ++i) {
        int codeLen = 0;
        // The strict bound keeps the header byte inside the count: count 5, bytes 00 00 00 01 65
        // gives codeLen 4 and unit 4.
        if (i + 4 < count && p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 0 && p[i + 3] == 1)
            codeLen = 4;
        else if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1)
            codeLen = 3;
        if (codeLen == 0)
            continue;
        const int unit = i + codeLen;  // < count by the loop bounds
        if ((static_cast<uint8_t>(p[unit]) & 0x1F) != type)
            continue;  // a 4-byte code's inner 3-byte code is tried next
        const char* next = findFirstStartCode(p + unit, count - unit);
        if (length != nullptr)
            *length = next != nullptr ? static_cast<int>(next - (p + unit)) : count - unit - 1;
        return p + unit;
    }
    return nullptr;
}

}  // namespace zel_ru2d
