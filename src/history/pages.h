// Session pages: local and remote transcripts, the api engine's history, and the internal frames
// the user accepted.
#pragma once

#include "history/reader/pages.h"
#include "history/reader/remote.h"
