// What the application uses of the transcript readers: the message list of one stored session and
// the task list a tool call's input expresses (the live tool events read it the same way).
#pragma once

#include "history/extract/messages.h"
