// What the engine core offers the rest of the application.
//
//  - engine/run_start.h   SendMessageArgs, SendResult, RunRequest, EngineServices (what the engine
//                         uses of the application: the run registry, the three run sinks, the db)
//  - engine/registry.h    RunRegistry and RunEntry, LaunchKey, live sessions, pending replies,
//                         native-edit guards, process control (kill-on-close group, tree kill),
//                         run generations, program override keys
//  - engine/run_events.h  RunSink, RunEventEnvelope and its 21 kinds, StreamState, emit_run_event,
//                         RunContext
//  - engine/timeline.h    TimelineEvent and the entry builders shared by the engine parsers
//  - engine/todos.h       TodoItem, TodosPayload and the task-list readers
//  - engine/prompt_contributions.h, engine/plan_review.h: their records
//  - engine/tasks.h       the asynchronous entry points (start_run, send_message_task, the engine
//                         command bodies, stdin writes, reply waits); it pulls in Asio, so it is not
//                         included here
//
// The forced exit calls RunRegistry::kill_all_runs; the tray asks RunRegistry::active_run_count.
#pragma once

#include "engine/plan_review.h"
#include "engine/prompt_contributions.h"
#include "engine/registry.h"
#include "engine/run_events.h"
#include "engine/run_start.h"
#include "engine/timeline.h"
#include "engine/todos.h"
