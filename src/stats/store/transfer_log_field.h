#pragma once
// One text field of a transfer-log line. The lines are comma-separated
// records that the report joins with line ends into one post, and their text
// fields (a file name) come from outside: a download order or a peer's range
// request. Both the download tasks and the upload substreams write such a
// field through this one helper; run-log lines that show outside text (a
// file name, a queued command) escape it with it too.

#include <string>

namespace zel_ru2d {

// '%', ',' and every control byte (NUL to 0x1F and DEL) become %XX (%25,
// %2C, %0D, %0A, ...), so no text can split a record, add a field, forge
// another line or reach a terminal as a control sequence.
std::string escapeLogField(const std::string& text);

}  // namespace zel_ru2d
