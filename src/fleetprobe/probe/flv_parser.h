#pragma once
// Reads a buffer of whole FLV tags and looks in its H.264 and H.265 video tags
// for the user-data SEI message that a stream source stamps with a fixed
// 16-byte identifier, then checks the frame number that message carries
// against the tags counted. A tool for stream sources; the live test itself
// does not use it. One thread at a time.

#include <cstdint>
#include <string>

#include "base/average_calculator.h"

namespace zel_ru2d {

// The identifier of the stamping SEI message (16 characters).
extern const std::string kTYPE_NALU_SEI_UUID;

class FlvParser {
public:
    FlvParser();

    void Reset();
    // Walks the tags from offset 0; `length` when a stamping SEI was found, a
    // negative code for a broken tag, otherwise 0.
    int Parse(const char* data, unsigned length);
    // One tag (or the file header) at p: its size when held whole, 0 when
    // more bytes are needed, negative when it cannot be a tag.
    int ParseTag(const char* p, unsigned length);
    int ParseTagVideo(const char* body, unsigned length);
    int ParseNalSei(const char* p, unsigned length);
    int Parse265NalSei(const char* p, unsigned length);
    int ParseSei(const char* p, unsigned length);
    // True when the tag sizes found at each tag start use the length up exactly.
    static bool checkTagOK(const char* data, unsigned length);

    bool headerSeen() const { return m_headerSeen; }
    uint32_t seq() const { return m_seq; }
    uint16_t frameNum() const { return m_frameNum; }
    uint64_t seiTimeStamp() const { return m_seiTimeStamp; }
    int32_t sum() const { return m_sum; }
    bool frameNumFailed() const { return m_frameNumFailed; }
    uint32_t tagSize() const { return m_uiTagSize; }
    uint32_t timestamp() const { return m_timestamp; }

private:
    int walkSeiUnits(const char* p, unsigned length, bool h265);
    // -1: too short or longer than what remains; 0: an SEI unit; -2: another.
    int ParseNalUnit(const char* p, unsigned length, bool h265);
    int ParseSeiContent(const char* p, unsigned length);

    bool m_headerSeen;
    uint32_t m_uiTagSize;
    uint32_t m_timestamp;
    uint8_t m_ucTagType;
    uint8_t m_frameType;
    uint8_t m_codecId;
    uint8_t m_packetType;
    uint32_t m_naluLength;
    std::string m_seiUuid;
    uint32_t m_seq;
    uint16_t m_frameNum;
    uint64_t m_seiTimeStamp;
    int32_t m_sum;
    int32_t m_offset;
    AverageCalculator m_tagSizes;  // the last 20 tag sizes
    bool m_frameNumFailed;
};

}  // namespace zel_ru2d
