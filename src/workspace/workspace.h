// What the workspace area offers: the guarded file commands of the file tree, the editor and the
// search panel (granted roots, listing, reading, search, the file index, file changes).
#pragma once

#include "workspace/clipboard.h"
#include "workspace/file_ops.h"
#include "workspace/files.h"
#include "workspace/preview_protocol.h"
#include "workspace/search.h"
