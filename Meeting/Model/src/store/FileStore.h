#pragma once
// File primitives shared by the stores: whole-file reads, atomic replacement and the cross-process
// lock come from NvCommonLib; folder creation and resource-name checks are the stores' own.
#include <sys/types.h>

#include <string>

#include "NvCommonLib/AtomicFile.h"

namespace model_detail {

using nvfile::FileLock;
using nvfile::readWholeFile;
using nvfile::writeFileAtomically;

// Creates the folder and its missing parents, each new one with the given mode.
bool makeDirs(const std::string& path, mode_t mode);

// Whether a relative resource name stays inside its folder (not absolute, no ".." component, not empty).
bool isSafeRelativeName(const std::string& name);

}  // namespace model_detail
