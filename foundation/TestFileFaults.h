#pragma once

// Faults for tests of code that reads and writes files (defined in FileTest.cpp, which replaces the
// read and write calls of the test program). While a fault is set, the calls on the one file it names
// (by its inode), or on every file below the folder it names, misbehave as asked; calls on every other
// descriptor pass through unchanged.

#include <string>
#include <vector>

namespace TarnUtil
{
namespace TestFileFaults
{

// Each read or write call on path moves at most chunk bytes (0: no limit). sizes, when given, receives
// the length that each write call on path asked for.
void LimitTransfers(const std::string& path, int chunk, std::vector<int>* writeSizes = nullptr);
// Every read on path fails with EIO.
void FailReads(const std::string& path);
// The same two faults for every file below folder, also those created after the call.
void LimitTransfersIn(const std::string& folder, int chunk);
// Every write on a file below folder fails with ENOSPC.
void FailWritesIn(const std::string& folder);
// Back to normal.
void Clear();

// Clears the fault at the end of a scope.
struct Scope
{
    Scope() = default;
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() { Clear(); }
};

} // namespace TestFileFaults
} // namespace TarnUtil
