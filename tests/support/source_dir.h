#pragma once
// Where the checkout this build compiles from lies: tests find the lab's
// stand-ins (tests/lab) and their data files (tests/data) under it. Test code
// only.

namespace zel_ru2d {
namespace support {

// The absolute path of the source tree, without a trailing slash.
const char* sourceDir();

}  // namespace support
}  // namespace zel_ru2d
