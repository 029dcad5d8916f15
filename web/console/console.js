// Zevrin technician console: the page's entry, which wires its modules.
//
//   connection.mjs    signalling WebSocket, peer connection, data channels
//   connect_form.mjs  the connect form and the status line
//   panels.mjs        session bar: device info, monitors, modes, codec, notices
//   clipboard.mjs     the clipboard panel: the computer's text, and text for it
//   file_panel.mjs    places, folders, downloads and uploads on the file channel
//   file_protocol.mjs the file channel's messages and transfers (no DOM; tested in node)
//   screen_view.mjs   the picture on the canvas, viewport and codecs
//   screen_format.mjs the screen channel's binary messages (no DOM; tested in node)
//   draw_queue.mjs    the picture drawn in arrival order, once per animation frame
//   jpeg_tiles.mjs    the "jpeg" decoder of the picture
//   h264_video.mjs    the "h264" decoder (WebCodecs), offered when the browser has it
//   input.mjs         pointer, wheel, keys and paste as control messages
// A further codec is one more decoder in the list given to the picture;
// a further panel is one more attach call with its elements.
//
// Elements (ids), for people and for tests:
//   #connect-form  the form; submitting it connects
//   #device-id     device ID as the user types it (blanks are stripped)
//   #password      password read out by the computer's user
//   #token         technician token (ERP path, managed devices); optional
//   #technician    technician name; optional
//   #connect       submit button; #disconnect ends the session
//   #status        connection state and errors (class "error" on failures)
//   #notice        last "msg" notice from the agent
//   #session-bar   shown while connecting and connected
//   #info          host name, os and caps from "info"
//   #codec         codec in use
//   #display-select  monitor list; #mode-select its modes;
//   #restore-mode  back to the registered mode; #full  whole picture again;
//   #cad, #lock    Ctrl+Alt+Del and lock the workstation
//   #clip-panel    the clipboard panel, shown when the agent offers "clip":
//   #clip-remote   the computer's clipboard text; #clip-copy  onto mine;
//   #clip-local    the paste box; #clip-send  its text to the computer;
//   #clip-read     my clipboard's text to the computer (browser permitting);
//   #clip-note     what became of the last of these
//   #file-toggle   shows and hides the file panel (#file-panel): #file-home
//                  the start page, #file-up the parent folder, #file-path the
//                  folder shown, #file-list its entries (rows carry
//                  data-path; .file-get downloads), #file-upload picks files
//                  to upload (or drop them on the panel), #file-transfers one
//                  li[data-id] per transfer with its progress and .file-cancel,
//                  #file-error the last error of a listing
//   #view          the area that the picture is fitted into
//   #screen        the canvas that shows the picture and takes input
//
// State for tests: window.zevrin = {state, sid, info, lastMsg, authError,
// byeError, error, codec, codecError, displays, current, frames, tiles,
// size, clip, clips, screenError, files, codecs, drawn, h264};
// window.zevrin.onDrawn, when a test sets it, is called after each paint of
// the picture; window.zevrin.connect({id, password, token, technician})
// fills the form and connects; window.zevrin.disconnect() ends it;
// window.zevrin.sendCtrl(msg) sends on the control channel;
// window.zevrin.fileList(path), fileDownload(path) -> id, fileUpload(files)
// -> ids and fileCancel(id) work the file panel.
// ?relay=1 in the page's URL restricts ICE to TURN relays.
import { attachClipboard } from "./clipboard.mjs";
import { attachConnectForm } from "./connect_form.mjs";
import { createConnection } from "./connection.mjs";
import { attachFilePanel } from "./file_panel.mjs";
import { h264Supported, h264Video } from "./h264_video.mjs";
import { attachInput } from "./input.mjs";
import { jpegTiles } from "./jpeg_tiles.mjs";
import { attachPanels } from "./panels.mjs";
import { attachScreenView } from "./screen_view.mjs";

const $ = (id) => document.getElementById(id);

const z = {
  state: "idle", // idle, signalling, waiting, approved, connecting, connected, ended
  sid: "",
  info: null,
  lastMsg: null,
  authError: null,
  byeError: null,
  error: null,
  codec: null,
  codecError: null,
  displays: null,
  current: -1,
  frames: 0,
  tiles: 0,
  size: null,
  clip: null,
  clips: 0,
  screenError: null, // the last malformed screen message, as its reader described it
  iceServers: [],
};
window.zevrin = z;

const conn = createConnection({
  state: z,
  relayOnly: new URLSearchParams(location.search).get("relay") === "1",
});
const form = attachConnectForm(conn, {
  el: {
    form: $("connect-form"),
    id: $("device-id"),
    password: $("password"),
    token: $("token"),
    technician: $("technician"),
    connect: $("connect"),
    disconnect: $("disconnect"),
    status: $("status"),
  },
});
attachPanels(conn, {
  state: z,
  el: {
    sessionBar: $("session-bar"),
    info: $("info"),
    codec: $("codec"),
    notice: $("notice"),
    displaySelect: $("display-select"),
    modeSelect: $("mode-select"),
    restoreMode: $("restore-mode"),
    full: $("full"),
    cad: $("cad"),
    lock: $("lock"),
  },
});
attachClipboard(conn, {
  state: z,
  el: {
    panel: $("clip-panel"),
    remote: $("clip-remote"),
    copy: $("clip-copy"),
    local: $("clip-local"),
    send: $("clip-send"),
    readLocal: $("clip-read"),
    note: $("clip-note"),
  },
});
// H.264 first, where this browser decodes it; JPEG always.
const video = (await h264Supported()) ? [h264Video({ state: z })] : [];
attachScreenView(conn, { state: z, canvas: $("screen"), view: $("view"), decoders: [...video, jpegTiles()] });
attachInput(conn, { canvas: $("screen") });
const files = attachFilePanel(conn, {
  state: z,
  el: {
    toggle: $("file-toggle"),
    panel: $("file-panel"),
    home: $("file-home"),
    up: $("file-up"),
    path: $("file-path"),
    pick: $("file-upload"),
    error: $("file-error"),
    list: $("file-list"),
    transfers: $("file-transfers"),
  },
});

z.connect = (values) => {
  form.fill(values || {});
  form.submit();
};
z.disconnect = conn.disconnect;
z.sendCtrl = conn.sendCtrl;
z.fileList = files.list;
z.fileDownload = files.download;
z.fileUpload = files.upload;
z.fileCancel = files.cancel;

conn.announce();
