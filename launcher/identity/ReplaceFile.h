#pragma once

#include "foundation/String.h"

// Writes text into a new file beside path and renames it over path, so that the file holds either its
// whole old text or its whole new text, whatever happens meanwhile. With convertNewlines every LF is
// written as CR LF. The new file keeps the old one's permission bits (a first file gets the usual ones).
// False, with a WARNING on the default channel, when anything fails; the old file is then untouched and
// no temporary file is left behind.
bool ReplaceFileText(const char* path, const TarnUtil::IString<char>& text, bool convertNewlines);
