#pragma once

// Text helpers that a crash handler may call from a signal handler: no allocation, no stdio, no locale.

#include <cstdarg>
#include <cstddef>

// printf-style formatting of %s, %c, %d, %ld, %u, %lu, %x, %X, %lx (with an optional '0' flag and width,
// and "%.Ns" for at most N characters) and %%. out always ends with a NUL when size is non-zero; the
// result is the length the whole text needs, as with snprintf.
size_t zelSafeFormatV(char* out, size_t size, const char* format, va_list arguments);
size_t zelSafeFormat(char* out, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Formats into a buffer of its own (texts beyond 2047 bytes are cut) and writes it to fd with write(2).
void zelSafePrint(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));
