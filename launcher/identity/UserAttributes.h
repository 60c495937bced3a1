#pragma once

#include "foundation/String.h"

#include <string>

// The user attributes file counts the launcher's starts per game: "<attributes folder>/<game code>.xml"
// with the element "KestrixUserAttributes" and its attribute "LaunchCount". The attributes folder is the
// low-integrity user data folder with "/UserAttributes" appended.

// The file's path; the attributes folder is created with its parents when missing. dataFolder replaces
// the low-integrity user data folder when it is not empty. False when there is no data folder or the
// attributes folder cannot be created (out still holds the path).
bool GetUserAttributesPath(const std::string& gameCode, TarnUtil::IString<char>& out,
                           const std::string& dataFolder = std::string());

// Reads the launch count from the file. False, launchCount unchanged, when the file is missing,
// unreadable, larger than kMaxUserAttributesBytes or not XML (each but a missing file logged as an
// ERROR). A document without "LaunchCount", or with a count below 0 or at the int limit, logs a WARNING,
// leaves launchCount unchanged and returns true.
bool LoadUserAttributesFile(const char* path, int& launchCount);
// Replaces the file's whole text (never leaving half a file behind); failures are logged as an ERROR.
bool SaveUserAttributesFile(const char* path, int launchCount);

constexpr int kMaxUserAttributesBytes = 64 * 1024;
