// The ask-bridge extension that pi-family runs in RPC mode load: an `ask_user` tool whose
// questions become the agent's own select and input dialogs (which the RPC stream carries to us),
// and a watch on the agent's provider requests that notes which model served each response in the
// run's served-models file. We ship its text and write it out when the copy on disk differs.
#include <fmt/format.h>

#include <fstream>

#include "core/fs.h"
#include "engine/adapters/pi/pi_family.h"
#include "settings/paths.h"

namespace quilm::engine::pi_family {

namespace stdfs = std::filesystem;

namespace {

// Supplies the TypeScript extension text and keeps one on-disk copy equal to it, whose path the
// launch command passes to the agent. Inside the agent, ask_user puts its questions one after
// another through select and input dialogs and returns one "id: answer" line per question; a
// dismissed select ends the whole call at once. When QUILM_SERVED_MODEL_FILE is set, a wrapper
// around the global fetch reads a clone of matching responses, so the agent's own body stays
// unread. The first event holding both an id and a model is appended as "id, tab, model", the form
// served_model_for searches.
constexpr std::string_view kSource =
    R"TS(// Written by the desktop workbench for pi-family runs; it is rewritten when it differs.
import { appendFileSync } from "node:fs";
import type { ExtensionAPI } from "@earendil-works/pi-coding-agent";

const OTHER = "Other (type your own)";
const DONE = "\u2713 Done selecting";
const PLACEHOLDER = "Type your answer";
const MAX_OBSERVED_BYTES = 262144;
const OBSERVED_PATH = /(\/responses|\/chat\/completions|\/messages|\/complete)(\?|#|$)/;

const servedModelFile: string | undefined = process.env.QUILM_SERVED_MODEL_FILE;

function recordServedModel(id: unknown, model: unknown): boolean {
  if (!servedModelFile) return false;
  if (typeof id !== "string" || id.length === 0) return false;
  if (typeof model !== "string" || model.trim().length === 0) return false;
  try {
    appendFileSync(servedModelFile, `${id}\t${model.trim()}\n`);
    return true;
  } catch {
    return false;
  }
}

// The first present of value.response[key], value.message[key], value[key].
function pick(value: any, key: string): unknown {
  if (value === null || typeof value !== "object") return undefined;
  for (const holder of [value.response, value.message]) {
    if (holder !== null && typeof holder === "object" && holder[key] !== undefined && holder[key] !== null) {
      return holder[key];
    }
  }
  return value[key];
}

function recordFrom(value: unknown): boolean {
  return recordServedModel(pick(value, "id"), pick(value, "model"));
}

function requestAddress(input: unknown): string {
  if (typeof input === "string") return input;
  if (input instanceof URL) return input.href;
  if (input !== null && typeof input === "object" && typeof (input as any).url === "string") return (input as any).url;
  return "";
}

async function observeEventStream(response: Response): Promise<void> {
  const body = response.body;
  if (!body) return;
  const reader = body.getReader();
  const decoder = new TextDecoder("utf-8");
  let pending = "";
  let read = 0;
  const handle = (raw: string): boolean => {
    const line = raw.trim();
    if (!line.startsWith("data:")) return false;
    const data = line.slice(5).trim();
    if (data.length === 0 || data === "[DONE]") return false;
    try {
      return recordFrom(JSON.parse(data));
    } catch {
      return false;
    }
  };
  try {
    while (read < MAX_OBSERVED_BYTES) {
      const { done, value } = await reader.read();
      if (done || !value) break;
      read += value.byteLength;
      pending += decoder.decode(value, { stream: true });
      let nl: number;
      while ((nl = pending.indexOf("\n")) >= 0) {
        const line = pending.slice(0, nl);
        pending = pending.slice(nl + 1);
        if (handle(line)) return;
      }
    }
  } finally {
    reader.cancel().catch(() => {});
  }
}

async function observeJson(response: Response): Promise<void> {
  const length = Number(response.headers.get("content-length") ?? "");
  if (!Number.isFinite(length) || length <= 0 || length > MAX_OBSERVED_BYTES) return;
  recordFrom(await response.json());
}

function observe(address: string, response: Response): void {
  if (!OBSERVED_PATH.test(address)) return;
  const type = (response.headers.get("content-type") ?? "").toLowerCase();
  if (type.includes("text/event-stream")) {
    observeEventStream(response.clone()).catch(() => {});
  } else if (type.includes("application/json")) {
    observeJson(response.clone()).catch(() => {});
  }
}

function installFetchWatch(): void {
  const original = globalThis.fetch;
  if (typeof original !== "function" || (original as any).__quilmServedModelWatch) return;
  const wrapped = async function (input: any, init?: any): Promise<Response> {
    const response = await original(input, init);
    try {
      observe(requestAddress(input), response);
    } catch {
      // Watching never disturbs the request.
    }
    return response;
  };
  (wrapped as any).__quilmServedModelWatch = true;
  globalThis.fetch = wrapped as typeof fetch;
}

type Question = { id: string; question: string; header?: string; multi?: boolean; options: { label: string; description?: string }[] };

const DESCRIPTION =
  "Ask the user one or more questions and wait for the answers. Use it when a decision, " +
  "preference or missing detail changes what you would do; never for facts you can look up. " +
  "Each question takes 2-4 mutually exclusive options (first = recommended when one is " +
  "clearly best); the user can always pick Other to type a custom answer.";

const PARAMETERS = {
  type: "object",
  additionalProperties: false,
  required: ["questions"],
  properties: {
    questions: {
      type: "array",
      minItems: 1,
      items: {
        type: "object",
        additionalProperties: false,
        required: ["id", "question", "options"],
        properties: {
          id: { type: "string", description: "Stable question id, echoed in the answer." },
          question: { type: "string" },
          header: { type: "string", description: "Short chip label." },
          multi: { type: "boolean", description: "Allow selecting several options." },
          options: {
            type: "array",
            minItems: 2,
            items: {
              type: "object",
              additionalProperties: false,
              required: ["label"],
              properties: { label: { type: "string" }, description: { type: "string" } },
            },
          },
        },
      },
    },
  },
};

function textResult(text: string, details: unknown) {
  return { content: [{ type: "text", text }], details };
}

const DISMISSED = "The user dismissed the question; continue without it and say what you assumed.";

export default function (pi: ExtensionAPI) {
  if (servedModelFile) installFetchWatch();
  (pi as any).registerTool({
    name: "ask_user",
    label: "Ask user",
    description: DESCRIPTION,
    promptSnippet: "ask the user questions with selectable options",
    parameters: PARAMETERS,
    async execute(_toolCallId: string, params: { questions: Question[] }, _signal: unknown, _onUpdate: unknown, ctx: any) {
      const ui = ctx?.ui;
      if (!ui || ctx?.hasUI === false) {
        return textResult("Error: ask_user needs an interactive session (rpc mode provides one).", {});
      }
      const answers: string[] = [];
      for (const q of params.questions) {
        const labels = q.options.map((o) => o.label);
        if (q.multi === true) {
          const chosen: string[] = [];
          let custom: string | undefined;
          for (;;) {
            const offered = labels.filter((l) => !chosen.includes(l)).concat([DONE, OTHER]);
            const title = chosen.length > 0 ? `${q.question} (${chosen.length} selected)` : q.question;
            const choice = await ui.select(title, offered);
            if (choice === undefined || choice === null) return textResult(DISMISSED, { cancelled: true });
            if (choice === DONE) break;
            if (choice === OTHER) {
              const typed = await ui.input(q.question, PLACEHOLDER);
              if (typeof typed === "string") custom = typed;
              break;
            }
            chosen.push(choice);
          }
          const answer = custom !== undefined ? `custom: ${custom}` : chosen.length > 0 ? chosen.join(", ") : "(none)";
          answers.push(`${q.id}: ${answer}`);
        } else {
          const choice = await ui.select(q.question, labels.concat([OTHER]));
          if (choice === undefined || choice === null) return textResult(DISMISSED, { cancelled: true });
          if (choice === OTHER) {
            const typed = await ui.input(q.question, PLACEHOLDER);
            answers.push(`${q.id}: ${typeof typed === "string" ? typed : "(no answer)"}`);
          } else {
            answers.push(`${q.id}: ${choice}`);
          }
        }
      }
      return textResult("User answers:\n" + answers.join("\n"), { answers });
    },
  });
}
)TS";

}  // namespace

std::string_view ask_bridge_source() { return kSource; }

// Runs while build_cli_command assembles an omp run that is not a plan run, or a pi run without
// tool constraints, and the path it returns follows "--extension". An error travels up through
// QTRY, so no command is built without the bridge. Calling it again is cheap: with a matching copy
// on disk it only reads and compares. Manual edits to that copy last until the next such launch.
Result<stdfs::path> write_ask_bridge() {
  const stdfs::path dir = paths::app_home() / "pi-extensions";
  std::error_code ec;
  // Comes before the read and the write because on a first launch the folder may not exist yet,
  // and the new file needs a place to land.
  quilm::fs::create_dirs(dir, ec);
  // Leaves before the file is touched; the folder and the system's error text go into the message,
  // since the caller passes it on without adding the path.
  if (ec) return fail("create pi extension dir " + dir.string() + ": " + fs::errno_text(ec.value()));
  // The name is fixed rather than made per run, so launches share one file and nothing has to be
  // cleaned up when a run ends.
  const stdfs::path path = dir / "quilm-ask-bridge.ts";
  // The cap is 1 << 20 = 1048576 bytes. The shipped text has to stay below it: a larger copy could
  // not be read back whole, would never compare equal, and would be rewritten at each launch.
  auto current = fs::read_file(path, 1u << 20);
  // The failed read is tested first because only a successful result may be dereferenced; a
  // missing file thus counts as different and gets written. The comparison is byte for byte, so an
  // empty file or one whose line endings were changed is replaced too.
  if (!current || *current != kSource) {
    // Several runs can share this file, so the replacement is atomic: an agent loading it during
    // another launch gets the old text or the new one, not a half-written script. Mode 0644 lets
    // the owner write and everyone else read. Durability is given up because the content can be
    // regenerated from the constant; a copy lost or damaged in a crash fails the comparison at the
    // next launch and is written again.
    auto written = fs::write_file_atomic(path, kSource, fs::WriteOptions{.mode = 0644, .durable = false});
    // Fails even if an older copy is still present, so a run does not start with an extension that
    // differs from the text this build ships.
    if (!written) return fail("write pi ask bridge " + path.string() + ": " + written.error());
  }
  // Reached both after a rewrite and when the copy already matched; either way the file held the
  // shipped text when it was last checked or written.
  return path;
}

}  // namespace quilm::engine::pi_family
