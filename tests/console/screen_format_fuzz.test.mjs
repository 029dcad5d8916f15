// The console's reader of screen messages under the mutation fuzzer of
// fuzz/screen_message.mjs, with fixed seeds: a regression test that keeps
// the target working (for minutes: node fuzz/screen_message.mjs --seconds 300).
import { test } from "node:test";

import { fuzz } from "../../fuzz/screen_message.mjs";

test("mutated and random screen messages read without a fault", () => {
  for (const seed of [1, 2, 3]) fuzz({ seed, runs: 5000 });
});
