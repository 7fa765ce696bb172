#include "protocol/node/res_id.h"

namespace zel_ru2d {
inline namespace seednode {

namespace {

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool isValidResId(const std::string& resId) {
    if (resId.size() != kResIdLength) {
        return false;
    }
    for (char c : resId) {
        // Explicit ranges rather than isxdigit: no locale, no sign extension.
        if (!isHexDigit(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace seednode
}  // namespace zel_ru2d
