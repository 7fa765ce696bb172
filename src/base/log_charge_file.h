#pragma once
// The daily charge log: the node's billing record, one text file per local
// calendar day (directory/dizu_charging_YYYYMMDD.log), one "HH:MM<tab>record"
// line per statistics report. The billing-log upload of the edge box picks
// these files up by name and reads them cut at line ends, so the name and the
// line layout must not change. The newest maxFiles charge files are kept.
//
// Lines are queued by any thread (the base's log()); the file, the day and the
// writing steps belong to the log writer thread (checked as the base's are).

#include <ctime>
#include <string>

#include "base/log_base_file.h"

namespace zel_ru2d {

class CLogChargeFile : public CLogBaseFile {
public:
    // The local wall clock the charge log reads; replaceable so that a test can
    // move the date.
    using Clock = time_t (*)();

    // suffix names the ending of charge files (".log"); maxFiles of them stay.
    CLogChargeFile(const std::string& directory,
                   TransEngineLogLevel threshold,
                   std::string prefix,
                   std::string suffix,
                   std::string name,
                   int maxFiles);
    ~CLogChargeFile() override;

    // Writes one line to the current day's file, flushed, changing files at a
    // new day. False, with the line kept by the caller, when no file could be
    // opened or the write failed.
    bool writeLogToFile(const std::string& line) override;
    // "HH:MM" of the local time the line is queued.
    std::string getCurrentTimeString() override;
    // directory/prefix + name + day + ".log"; empty without a directory.
    std::string getLogFileName() override;

    // True, after taking the current local date as the day, when it differs
    // from the day held (a date set back counts too).
    bool isNewDay();
    // Deletes the least recently modified charge files beyond maxFiles.
    void rotateFile();

    // Null restores time().
    static void setClock(Clock clock);

private:
    static time_t now();
    static std::string localTime(const char* format);

    std::string m_day;  // YYYYMMDD of the file being written
    // A day change whose clean-up waits for the new day's file to be open.
    bool m_rotatePending;
};

}  // namespace zel_ru2d
