/*
 * Tests FileLocal's open, write, read and delete, and FileLocalHelper's descriptor and directory
 * handling, in a fresh temporary directory per test. Each resource file sits under a subdirectory
 * named by the first two characters of its id. It starts with a 124-byte header, and data offsets
 * count from the end of that header. Most tests loop over a table of cases and tag each failure
 * with the case's text.
 */
#include "cache/file_local.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cache/file_local_errors.h"
#include "cache/file_local_helper.h"
#include "cache/file_local_test_util.h"

namespace zel_ru2d {
namespace {

using cachetest::dataOf;
using cachetest::digest;
using cachetest::readWhole;
using cachetest::resId;
using cachetest::writeWhole;

class FileLocalTest : public ::testing::Test {
protected:
    std::string pathOf(const std::string& id) {
        return dir.path() + "/" + id.substr(0, 2) + "/" + id;
    }

    // A file of the resource holding its header (size announced) and the
    // first `onDisk` data bytes.
    std::string prepare(unsigned seed, long long size, long long onDisk) {
        const std::string id = resId(seed);
        const std::string path = pathOf(id);
        // The prefix directory must exist before writeWhole(), which only opens the file and
        // creates nothing.
        FileLocalHelper::mkdirP(dir.path() + "/" + id.substr(0, 2));
        writeWhole(path, cachetest::headerBytes(id, digest('a'), size) + dataOf(seed, 0, onDisk));
        return path;
    }

    cachetest::TempDir dir;
};

TEST_F(FileLocalTest, OpeningForWritingCreatesDirectoryFileAndHeader) {
    const std::string id = resId(1);
    const std::string path = pathOf(id);
    // Setting the mask to 0 and restoring it reads the process's umask without changing it, so the
    // expected modes can account for it.
    const mode_t mask = umask(0);
    umask(mask);
    FileLocal f(id, path, 1000, digest('d'));
    ASSERT_EQ(f.openFile(1), 0);
    EXPECT_TRUE(f.isNewFile());
    EXPECT_EQ(f.getFileSize(), 0);
    EXPECT_EQ(f.closeFile(), 0);

    struct stat st;
    ASSERT_EQ(stat((dir.path() + "/" + id.substr(0, 2)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700 & ~mask);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
    const std::string bytes = readWhole(path);
    // A new file holds only its header: exactly 124 bytes, and no data yet.
    ASSERT_EQ(bytes.size(), 124u);
    FileLocalHead head;
    ASSERT_EQ(head.decode(bytes.data(), 124), 0);
    EXPECT_EQ(head.getResId(), id);
    EXPECT_EQ(head.getFileSha(), digest('d'));
    EXPECT_EQ(head.getFileSize(), 1000);

    // Opened again, the header is read, not written; the one on disk rules.
    FileLocal again(id, path, 5, digest('e'));
    ASSERT_EQ(again.openFile(1), 0);
    EXPECT_FALSE(again.isNewFile());
    EXPECT_EQ(again.getFileSha(), digest('d'));
    EXPECT_EQ(again.writeData("x", 1, 999), kFileErrGap) << "size 1000 from disk, not 5";
    // Offset 999 with 2 bytes is both past the data on disk (0 bytes) and past the size (ends at
    // 1001 > 1000). The result is kFileErrBeyondSize, so the size check comes before the gap
    // check.
    EXPECT_EQ(again.writeData("xy", 2, 999), kFileErrBeyondSize);
}

// Writes at data offsets against a file holding `onDisk` of `size` bytes.
TEST_F(FileLocalTest, WritesSkipWhatIsOnDiskAndRefuseHolesAndOverruns) {
    struct Case {
        const char* what;
        long long size, onDisk, offset, len;
        long long result;
        long long onDiskAfter;
    };
    // The size of 0 and the negative offset show that an offset outside 0..size is refused as
    // beyond the size, even for an empty write.
    const Case cases[] = {
        {"first write", 100, 0, 0, 100, 100, 100},
        {"duplicate of what is on disk", 100, 100, 0, 100, 100, 100},
        {"inside what is on disk", 200, 100, 10, 20, 20, 100},
        {"overlapping the end of the data", 200, 100, 50, 100, 100, 150},
        {"continuing at the end of the data", 200, 100, 100, 100, 100, 200},
        {"starting past the data", 200, 100, 101, 10, kFileErrGap, 100},
        {"ending past the announced size", 200, 100, 150, 101, kFileErrBeyondSize, 100},
        {"starting past the announced size", 200, 0, 201, 0, kFileErrBeyondSize, 0},
        {"negative offset", 200, 100, -10, 5, kFileErrBeyondSize, 100},
        {"empty write at the end", 200, 200, 200, 0, 0, 200},
        {"resource of size 0", 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Every case reuses seed 2, so the same file is truncated and rebuilt from its header and
        // `onDisk` data bytes.
        const std::string path = prepare(2, c.size, c.onDisk);
        // Bytes already on disk are marked so that a rewrite would show.
        std::string before = readWhole(path);
        // Only data bytes are marked; the header before offset 124 is left intact, so openFile()
        // still decodes it.
        for (size_t i = 124; i < before.size(); ++i)
            before[i] = '#';
        writeWhole(path, before);

        FileLocal f(resId(2), path, c.size, digest('a'));
        ASSERT_EQ(f.openFile(1), 0) << c.what;
        const std::string data = c.len > 0 ? dataOf(2, c.offset, c.len) : std::string();
        EXPECT_EQ(f.writeData(data.data(), c.len, c.offset), c.result) << c.what;
        EXPECT_EQ(f.getFileSize(), c.onDiskAfter) << c.what;
        f.closeFile();

        const std::string after = readWhole(path);
        ASSERT_EQ(static_cast<long long>(after.size()), 124 + c.onDiskAfter) << c.what;
        for (long long i = 0; i < c.onDiskAfter; ++i) {
            // A write that ends inside the data already on disk reports its full length but
            // changes nothing. A write that reaches past the data rewrites its whole range. For
            // example, offset 50 with length 100 against 100 bytes on disk expects data bytes
            // 50..149 and leaves 0..49 marked.
            const bool written = c.result == c.len && c.offset + c.len > c.onDisk &&
                                 i >= c.offset && i < c.offset + c.len;
            const char want = written ? cachetest::dataByte(2, i) : '#';
            ASSERT_EQ(after[124 + i], want) << c.what << " at data byte " << i;
        }
    }
}

TEST_F(FileLocalTest, ReadsComeOnlyFromCompleteFiles) {
    struct Case {
        const char* what;
        long long size, onDisk, offset, len;
        long long result;
    };
    // A read succeeds only when the data on disk is exactly the announced size; 199 or 201 of 200
    // bytes are both incomplete. Reads are clipped at the end: offset 195 with length 10 returns
    // 5, and any offset at or past 200 returns 0.
    const Case cases[] = {
        {"whole file", 200, 200, 0, 200, 200},
        {"inside", 200, 200, 20, 30, 30},
        {"running past the end", 200, 200, 195, 10, 5},
        {"at the end", 200, 200, 200, 10, 0},
        {"past the end", 200, 200, 300, 10, 0},
        {"one byte short", 200, 199, 0, 10, kFileErrIncomplete},
        {"header only", 200, 0, 0, 10, kFileErrIncomplete},
        {"one byte too long", 200, 201, 0, 10, kFileErrIncomplete},
        {"negative offset", 200, 200, -124, 124, kFileErrRead},
        {"negative length", 200, 200, 0, -1, kFileErrRead},
        {"resource of size 0", 0, 0, 0, 10, 0},
    };
    for (const Case& c : cases) {
        const std::string path = prepare(3, c.size, c.onDisk);
        // It opens in mode 0 with size 0 and no digest, so the size and completeness checks can
        // only come from the header on disk.
        FileLocal f(resId(3), path, 0, "");
        ASSERT_EQ(f.openFile(0), 0) << c.what;
        // The buffer has at least one byte, so data() stays usable for the cases with a length of
        // 0 or less.
        std::vector<char> buf(c.len > 0 ? c.len : 1, '\0');
        EXPECT_EQ(f.readData(buf.data(), c.len, c.offset), c.result) << c.what;
        if (c.result > 0) {
            EXPECT_EQ(std::string(buf.data(), c.result), dataOf(3, c.offset, c.result)) << c.what;
        }
    }
}

TEST_F(FileLocalTest, OpeningRefusesWhatCannotBeACacheFile) {
    const std::string id = resId(4);
    const std::string path = pathOf(id);
    struct Case {
        const char* what;
        std::string bytes;  // the file's content; "-" for no file
        int mode;
        std::string sha;
        int result;
        long long lengthAfter;  // -1: no file
    };
    std::string badMagic = cachetest::headerBytes(id, digest('a'), 10) + std::string(10, 'x');
    // Changing only the first byte gives a header with the right length but a wrong magic.
    badMagic[0] = 'X';
    // A 60-byte file is too short to be a header. In read-only mode it is refused as a bad header
    // when no digest is given. With a digest, it fails on the header write, and the file is left
    // unchanged. In read-write mode the header is rewritten to 124 bytes. A bad magic is never
    // overwritten: the file stays at 124 + 10 = 134 bytes.
    const Case cases[] = {
        {"missing, read-only", "-", 0, "", kFileErrOpen, -1},
        {"60 bytes, read-only, no digest text", std::string(60, 'z'), 0, "", kFileErrBadHead, 60},
        {"60 bytes, read-only, with digest text", std::string(60, 'z'), 0, digest('a'),
         kFileErrWrite, 60},
        {"60 bytes, read-write", std::string(60, 'z'), 1, digest('a'), 0, 124},
        {"60 bytes, read-write, short digest text", std::string(60, 'z'), 1, "abc", kFileErrBadHead,
         60},
        {"bad magic", badMagic, 0, "", kFileErrBadHead, 134},
        {"bad magic, read-write", badMagic, 1, digest('a'), kFileErrBadHead, 134},
    };
    for (const Case& c : cases) {
        // Each case starts with neither the file nor its prefix directory. rmdir succeeds here
        // because unlink has emptied the directory.
        unlink(path.c_str());
        rmdir((dir.path() + "/" + id.substr(0, 2)).c_str());
        if (c.bytes != "-") {
            FileLocalHelper::mkdirP(dir.path() + "/" + id.substr(0, 2));
            writeWhole(path, c.bytes);
        }
        FileLocal f(id, path, 10, c.sha);
        EXPECT_EQ(f.openFile(c.mode), c.result) << c.what;
        f.closeFile();
        struct stat st;
        if (c.lengthAfter < 0) {
            EXPECT_NE(stat(path.c_str(), &st), 0) << c.what;
        } else {
            ASSERT_EQ(stat(path.c_str(), &st), 0) << c.what;
            EXPECT_EQ(st.st_size, c.lengthAfter) << c.what;
        }
        // Every open makes the prefix directory, the failed ones too.
        EXPECT_EQ(stat((dir.path() + "/" + id.substr(0, 2)).c_str(), &st), 0) << c.what;
    }
}

TEST_F(FileLocalTest, AHelperThatIsNotOpenRefusesToReadOrWrite) {
    // This helper is never opened, so read and write have no descriptor. Closing it still
    // succeeds.
    FileLocalHelper never(dir.path() + "/x");
    char buf[8] = {};
    EXPECT_EQ(never.write(buf, 8, 0), kFileErrNoDescriptor);
    EXPECT_EQ(never.read(buf, 8, 0), kFileErrNoDescriptor);
    EXPECT_EQ(never.close(), 0);

    FileLocalHelper closed(dir.path() + "/y");
    ASSERT_EQ(closed.open(1), 0);
    EXPECT_EQ(closed.write("abc", 3, 0), 3);
    EXPECT_EQ(closed.close(), 0);
    // close() gives up the descriptor, so a later read is refused the same way as on a helper that
    // was never opened.
    EXPECT_EQ(closed.read(buf, 3, 0), kFileErrNoDescriptor);
}

TEST_F(FileLocalTest, DeleteRemovesTheFileOrSaysItCouldNot) {
    const std::string path = prepare(5, 10, 10);
    FileLocal f(resId(5), path, 0, "");
    EXPECT_TRUE(f.isExist());
    EXPECT_EQ(f.getFileSize(), 10);
    EXPECT_EQ(f.delFile(), 0);
    EXPECT_FALSE(f.isExist());
    // The data size is the file length minus the 124-byte header. The 134-byte file gave 10, and
    // with no file the size becomes -124.
    EXPECT_EQ(f.getFileSize(), -124);
    EXPECT_EQ(f.delFile(), 0) << "nothing there is success";

    // A file the process may not read or write still goes.
    const std::string locked = prepare(6, 10, 10);
    // Mode 0 takes away all permissions. TempDir's destructor restores them so that removal at the
    // end succeeds.
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    EXPECT_EQ(FileLocal(resId(6), locked, 0, "").delFile(), 0);
    struct stat st;
    EXPECT_NE(lstat(locked.c_str(), &st), 0);

    // Something that cannot be removed is a failure, not a success.
    const std::string blocked = pathOf(resId(7));
    // A directory sits where the resource file should be. delFile() cannot remove it and returns
    // -1.
    ASSERT_EQ(FileLocalHelper::mkdirP(blocked), 0);
    EXPECT_EQ(FileLocal(resId(7), blocked, 0, "").delFile(), -1);
}

TEST(FileLocalHelperMkdir, CreatesEveryMissingStepAndStopsAtAFile) {
    cachetest::TempDir dir;
    // Doubled slashes are accepted. A second call with a trailing slash on an existing path also
    // returns 0.
    EXPECT_EQ(FileLocalHelper::mkdirP(dir.path() + "//a/b//c"), 0);
    struct stat st;
    ASSERT_EQ(stat((dir.path() + "/a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(FileLocalHelper::mkdirP(dir.path() + "/a/b/c/"), 0);
    writeWhole(dir.path() + "/f", "x");
    // A regular file inside the path stops the walk with -1. Opening a file beneath it then
    // reports kFileErrMkdir.
    EXPECT_EQ(FileLocalHelper::mkdirP(dir.path() + "/f/g"), -1);

    FileLocalHelper under(dir.path() + "/f/g/file");
    EXPECT_EQ(under.open(1), kFileErrMkdir);
}

}  // namespace
}  // namespace zel_ru2d
