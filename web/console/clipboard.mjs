// Clipboard text from the agent ("clip") onto the technician's clipboard,
// while this page has the focus (the browser allows it only then). Text
// goes the other way as a paste on the canvas (input.mjs).
//
// Writes to `state` (window.zevrin): clip.

export function attachClipboard(conn, { state: z }) {
  conn.onCtrl("clip", (msg) => {
    z.clip = msg.s || "";
    if (navigator.clipboard && document.hasFocus()) {
      navigator.clipboard.writeText(z.clip).catch(() => {});
    }
  });
}
