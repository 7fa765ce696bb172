#pragma once
// One text field of a transfer-log line. The lines are comma-separated
// records that the report joins with line ends into one post, and their text
// fields (a file name) come from outside: a download order or a peer's range
// request. Both the download tasks and the upload substreams write such a
// field through this one helper.

#include <string>

namespace zel_ru2d {

// '%', ',', CR and LF become %25, %2C, %0D and %0A, so no text can split a
// record, add a field or forge another line.
std::string escapeLogField(const std::string& text);

}  // namespace zel_ru2d
