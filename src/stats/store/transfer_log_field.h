#pragma once
// One text field of a transfer-log line. The lines are comma-separated
// records that the report joins with line ends into one post, and their text
// fields (a file name) come from outside: a download order or a peer's range
// request. Both the download tasks and the upload substreams write such a
// field through this one helper. Run-log lines that show outside text as it
// came (a queued command) escape it with escapeLogText.

#include <string>

namespace zel_ru2d {

// '%', ',', CR and LF become %25, %2C, %0D and %0A, so no text can split a
// record, add a field or forge another line.
std::string escapeLogField(const std::string& text);

// '%' and every control byte (NUL to 0x1F and DEL) become %XX, so no text
// can forge a run-log line, cut it short or reach a terminal as a control
// sequence; everything else, commas among it, is left as it is.
std::string escapeLogText(const std::string& text);

}  // namespace zel_ru2d
