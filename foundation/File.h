#pragma once

#include "foundation/Array.h"
#include "foundation/String.h"

#include <cstdint>

// Paths are UTF-8 text and may use '/' or '\' as separator; every call turns '\' into '/' before it reaches
// the operating system. A path that is not well-formed UTF-8 fails the call. Failures are logged at
// WARNING on the default channel (ERROR for a failed recursive directory deletion) and reported by a
// false result; nothing throws.

class File;
namespace TarnUtil
{
struct FileInfo;
bool GetFileInfo(const File& file, FileInfo* out);
} // namespace TarnUtil

// Open modes of File::Open.
constexpr int FileModeRead = 0;             // read; the file must exist
constexpr int FileModeReadWrite = 1;        // read and write; the file must exist
constexpr int FileModeOpenOrCreate = 2;     // read and write; created when missing
constexpr int FileModeCreateOrTruncate = 3; // read and write; created when missing, else emptied
constexpr int FileModeAppend = 4;           // as 2, and every write first moves to the end of the file

// Share modes of File::Open: what other openers of the same file may do meanwhile.
constexpr int FileShareNone = 0;
constexpr int FileShareRead = 1;
constexpr int FileShareWrite = 2;
constexpr int FileShareReadWrite = 3;

// One handle on a file. Sharing is kept with non-blocking advisory locks (flock), so it binds other
// File objects of this and of other processes, not programs that ignore the locks: an opener that may
// write while its share mode lacks write takes an exclusive lock, a reader whose share mode lacks write
// takes a shared lock, and an open whose lock is refused fails. A File belongs to one thread at a time.
class File
{
public:
    File();
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens path in mode (FileMode*) with share (FileShare*). Any other mode fails. The path is kept as
    // given. Callers open only a closed File. A path that names a directory fails.
    bool Open(const char* path, int mode, int share);
    // Closes the handle and empties the stored path. Harmless on a closed File.
    void Close();
    bool IsOpen() const { return m_fd >= 0; }

    // Reads up to length bytes at the current position, as many as the file holds (short reads are
    // repeated). *bytesRead gets the count. True when at least one byte was read; false at the end of
    // the file (no warning), on a read failure (warning) and on a closed file. A length below 1 reads
    // nothing and returns true.
    bool Read(void* buffer, int length, int* bytesRead);
    // Writes length bytes at the current position (mode 4: at the end of the file). *written, when given,
    // gets the count. A length of 0 or less writes nothing and succeeds.
    bool Write(const void* data, int length, int* written);
    // Writes the text up to its terminator. With convertNewlines every LF is written as CR LF.
    bool WriteText(const char* text, int* written, bool convertNewlines);
    // Reads from the current position to the end into out. With convertNewlines every CR LF becomes LF.
    // The text ends at the first NUL byte. On failure out keeps its text.
    bool ReadText(TarnUtil::IString<char>& out, bool convertNewlines);

    // Size in bytes, -1 when closed.
    int64_t GetSize() const;
    // Current position, -1 when closed.
    int64_t Tell() const;
    // Moves the position to the end (nothing when closed).
    void SeekEnd();

    // The path given to the last Open, as given.
    const char* GetPath() const { return m_path.GetData(); }

private:
    friend bool TarnUtil::GetFileInfo(const File& file, TarnUtil::FileInfo* out);

    // Reads like Read; returns -1 on failure (after the warning), else the count (0 at the end).
    int ReadSome(void* buffer, int length);

    int m_fd;
    int m_mode;
    TarnUtil::StringFixed<32> m_path;
};

namespace TarnUtil
{

struct FileInfo
{
    uint64_t size = 0;
    int64_t created = 0;   // whole seconds since 1970-01-01 UTC, truncated toward zero
    int64_t modified = 0;  // last write, same unit
    bool readOnly = false; // nobody may write it (no write permission bit)
    bool directory = false;
    bool hidden = false; // the name begins with '.'
};

// Each helper opens a File of its own and closes it before it returns.
// Mode 3, share read. True when every byte was written. A regular file (or a missing one) is written as a
// new file in the same folder that then replaces it by rename, keeping its permissions: a failed or
// interrupted write leaves the old contents whole. Links, files with several names and files that cannot
// be replaced are written in place.
bool WriteBinaryFile(const char* path, const void* data, int length);
bool WriteTextFile(const char* path, const char* text, bool convertNewlines);
bool WriteTextFile(const char* path, const IString<char>& text, bool convertNewlines);
// Mode 0, share read. The array is sized to the file and trimmed to the bytes read. True only when at
// least one byte was read: an empty file gives false and an empty array.
bool ReadBinaryFile(const char* path, Array<unsigned char>& out);
// Mode 0, share read. True when the whole file was read (an empty file gives the empty text); false
// when it cannot be opened or read, and out then keeps its text.
bool ReadTextFile(const char* path, IString<char>& out, bool convertNewlines);

// Information on the path (following symbolic links; directories allowed). out may be null. False when
// the path does not exist or cannot be examined.
bool GetFileInfo(const char* path, FileInfo* out);
// The same from an open file.
bool GetFileInfo(const File& file, FileInfo* out);
// True for files and directories.
bool FileExists(const char* path);
// Deletes one file (not a directory).
bool DeleteFile(const char* path);
// readOnly takes the write permission bits away; false gives the owner write permission back. A file
// is hidden here by its name (a leading '.'), which this cannot change: hidden is ignored.
bool SetFileAttributes(const char* path, bool readOnly, bool hidden);

// Creates the directory; with recursive, every missing parent first. True when the path is a directory
// afterwards, whether it was created now or existed before.
bool CreateDirectory(const char* path, bool recursive);

// Copies text into out with every '/' replaced by '\' (or every '\' by '/').
void ToBackslashes(const char* text, IString<char>& out);
void ToForwardSlashes(const char* text, IString<char>& out);
void ToForwardSlashes(const unsigned short* text, IString<unsigned short>& out);

} // namespace TarnUtil

// Removes the directory, which must be empty; with recursive, removes it with everything below it.
// Symbolic links inside are removed themselves, never followed; a path that is itself a link or a file
// is removed as such.
bool DirectoryDelete(const char* path, bool recursive);
