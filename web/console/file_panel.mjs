// The file panel: the computer's places and folders, downloads with their
// progress (saved by the browser once complete), uploads by picking or
// dropping files into the panel, and cancel. The protocol lives in
// file_protocol.mjs; this module draws it.
//
// Writes to `state` (window.zevrin): files = {path, parent, entries,
// places, error, transfers: {id: {kind, name, size, done, state, error,
// path}}}.

import { createFileClient } from "./file_protocol.mjs";

// "1536" → "1,5 kB" (binary units, as the agent logs them).
export function sizeText(n) {
  if (n < 1024) return n + " B";
  const units = ["kB", "MB", "GB", "TB"];
  let v = n / 1024, i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return v.toFixed(i === 0 ? 0 : 1).replace(".", ",") + " " + units[i];
}

// A name inside a folder, with the folder's own separator.
export function childPath(folder, name) {
  const sep = folder.includes("\\") && !folder.includes("/") ? "\\" : "/";
  return folder.endsWith(sep) ? folder + name : folder + sep + name;
}

export function attachFilePanel(conn, { state: z, el }) {
  let client = null;
  const empty = () => ({ path: "", parent: "", entries: [], places: [], error: "", transfers: {} });
  z.files = empty();

  function row(cells, onOpen) {
    const tr = document.createElement("tr");
    for (const c of cells) {
      const td = document.createElement("td");
      if (c instanceof Node) td.appendChild(c);
      else td.textContent = c;
      tr.appendChild(td);
    }
    if (onOpen) {
      tr.classList.add("file-open");
      tr.addEventListener("dblclick", onOpen);
      tr.firstChild.addEventListener("click", onOpen);
    }
    return tr;
  }

  function button(text, cls, fn) {
    const b = document.createElement("button");
    b.type = "button";
    b.textContent = text;
    b.className = cls;
    b.addEventListener("click", (ev) => {
      ev.stopPropagation();
      fn();
    });
    return b;
  }

  function showListing() {
    const f = z.files;
    el.path.textContent = f.path || "Početna";
    el.up.disabled = !f.path;
    el.list.replaceChildren();
    if (!f.path) {
      for (const p of f.places) {
        const tr = row([p.n, "", ""], () => list(p.p));
        tr.dataset.path = p.p;
        el.list.appendChild(tr);
      }
      return;
    }
    for (const e of f.entries) {
      const path = childPath(f.path, e.n);
      const when = e.m ? new Date(e.m).toLocaleString("hr-HR") : "";
      const tr = e.d
        ? row([e.n + "/", "", when], () => list(path))
        : row([e.n, sizeText(e.s), when, button("Preuzmi", "file-get", () => download(path))]);
      tr.dataset.path = path;
      el.list.appendChild(tr);
    }
  }

  function showTransfer(t) {
    let li = el.transfers.querySelector(`li[data-id="${t.id}"]`);
    if (!li) {
      li = document.createElement("li");
      li.dataset.id = String(t.id);
      li.dataset.kind = t.kind;
      const label = document.createElement("span");
      label.className = "file-label";
      const bar = document.createElement("progress");
      const cancel = button("Odustani", "file-cancel", () => client && client.cancel(t.id));
      li.append(label, bar, cancel);
      el.transfers.prepend(li);
    }
    const [label, bar, cancel] = li.children;
    const arrow = t.kind === "download" ? "⬇ " : "⬆ ";
    let status = sizeText(t.done) + " / " + sizeText(t.size);
    if (t.state === "done") status = t.kind === "upload" ? "spremljeno: " + t.path : "preuzeto";
    else if (t.state === "failed") status = "greška: " + t.error;
    else if (t.state === "cancelled") status = "prekinuto";
    label.textContent = arrow + t.name + " – " + status;
    bar.max = Math.max(t.size, 1);
    bar.value = t.state === "done" ? bar.max : t.done;
    li.dataset.state = t.state;
    cancel.hidden = !(t.state === "running" || t.state === "waiting");
  }

  function onUpdate(t) {
    z.files.transfers[t.id] = {
      kind: t.kind, name: t.name, size: t.size, done: t.done, state: t.state, error: t.error, path: t.path,
    };
    showTransfer(t);
    if (t.state === "done" && t.kind === "download") save(t);
    // A stored upload shows in the folder it went to.
    if (t.state === "done" && t.kind === "upload" && t.dir === z.files.path && z.files.path) list(z.files.path);
  }

  function save(t) {
    const url = URL.createObjectURL(t.blob);
    const a = document.createElement("a");
    a.href = url;
    a.download = t.name;
    a.hidden = true;
    document.body.appendChild(a);
    a.click();
    a.remove();
    t.blob = null;  // the browser holds it until the link is let go
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }

  function list(path) {
    z.files.error = "";
    el.error.textContent = "";
    if (client) client.list(path);
  }

  function download(path) {
    return client ? client.download(path) : 0;
  }

  function upload(files) {
    const ids = [];
    if (!client) return ids;
    for (const f of files) {
      const id = client.upload(f, z.files.path);
      client.transfers.get(id).dir = z.files.path;
      ids.push(id);
    }
    return ids;
  }

  conn.on("channel", (label, channel) => {
    if (label !== "file") return;
    z.files = empty();
    el.transfers.replaceChildren();
    const c = createFileClient(channel, {
      listing(m) {
        if (client !== c) return;
        Object.assign(z.files, {
          path: m.path || "", parent: m.parent || "", entries: m.entries || [], places: m.places || z.files.places,
        });
        showListing();
      },
      error(m) {
        if (client !== c) return;
        z.files.error = m.e || "";
        el.error.textContent = (m.path ? m.path + ": " : "") + (m.e || "");
      },
      update(t) {
        if (client === c) onUpdate(t);
      },
    });
    client = c;
    channel.addEventListener("open", () => client === c && list(""));
  });

  el.home.addEventListener("click", () => list(""));
  el.up.addEventListener("click", () => list(z.files.parent));
  el.toggle.addEventListener("click", () => {
    el.panel.hidden = !el.panel.hidden;
  });
  el.pick.addEventListener("change", () => {
    upload(Array.from(el.pick.files || []));
    el.pick.value = "";
  });
  el.panel.addEventListener("dragover", (ev) => {
    ev.preventDefault();
    el.panel.classList.add("drop");
  });
  el.panel.addEventListener("dragleave", () => el.panel.classList.remove("drop"));
  el.panel.addEventListener("drop", (ev) => {
    ev.preventDefault();
    el.panel.classList.remove("drop");
    upload(Array.from((ev.dataTransfer && ev.dataTransfer.files) || []));
  });
  conn.on("state", (state) => {
    el.toggle.hidden = state !== "connected";
    if (state !== "connected" && state !== "connecting") el.panel.hidden = true;
  });

  return { list, download, upload, cancel: (id) => client && client.cancel(id) };
}
