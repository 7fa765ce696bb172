#pragma once
// The result codes of the cache files, the block read cache and the file
// cache manager. Every operation returns a byte count or one of these (or -1
// from a failed removal); nothing throws. The callers log them and count them
// with StatsMgr::errorCodeInc.

namespace zel_ru2d {

enum FileLocalError : int {
    kFileErrBeyondSize = -20002,     // write past the size the header announces
    kFileErrIncomplete = -20003,     // read from a file that is not complete
    kFileErrAccess = -20005,         // open: permission denied
    kFileErrNoResource = -20006,     // open: out of memory or descriptors
    kFileErrOpen = -20007,           // open: any other error; a missing file, a refused id
    kFileErrWrite = -20008,          // write error other than EIO
    kFileErrNoDescriptor = -20009,   // read or write without an open descriptor
    kFileErrWriteIo = -20010,        // write: EIO
    kFileErrReadIo = -20012,         // read: EIO
    kFileErrRead = -20014,           // read error other than EIO; a range outside the data
    kFileErrBadHead = -20015,        // header refused; id or digest text not 40 characters
    kFileErrMkdir = -20018,          // a parent directory could not be created
    kFileErrNegativeTotal = -20019,  // block read cache: the total came out negative
    // Data that does not continue where the file's data ends: written, it
    // would leave a hole that the file's length counts as data.
    kFileErrGap = -20057,
    kFileErrNoObject = -20100,  // file object without its helper or header
};

}  // namespace zel_ru2d
