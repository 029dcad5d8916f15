// The administrator's view of the devices: each device's latest inventory
// snapshot, its log package (ask for it, download it) and its restarts
// (schedule, cancel, and the agent's answer). Everything comes from the
// admin endpoints under /api; the admin token travels in the requests'
// Authorization header, never in their address. Texts from the devices are
// shown as text only.
const $ = (id) => document.getElementById(id);
const status = $("status");
let token = "";
let chosen = "";    // the device whose details are shown
let timer = 0;

function formatBytes(n) {
  if (!Number.isFinite(n) || n <= 0) return "0 B";
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  return (i === 0 ? String(n) : n.toFixed(1)) + " " + units[i];
}

function groupId(id) {
  return String(id).replace(/(\d{3})(?=\d)/g, "$1 ");
}

function when(t) {
  if (!t) return "";
  const d = new Date(t);
  return Number.isNaN(d.getTime()) ? String(t) : d.toLocaleString("hr-HR");
}

async function api(method, path) {
  const res = await fetch(path, { method, headers: { Authorization: "Bearer " + token } });
  if (!res.ok) throw new Error((await res.text()).trim() || "HTTP " + res.status);
  return res;
}

function say(text, error = false) {
  status.textContent = text;
  status.className = error ? "error" : "";
}

function cell(row, text, cls) {
  const td = row.insertCell();
  td.textContent = text === undefined || text === null ? "" : String(text);
  if (cls) td.className = cls;
  return td;
}

function fillRows(table, rows, columns) {
  const body = table.tBodies[0];
  body.replaceChildren();
  for (const r of rows || []) {
    const tr = body.insertRow();
    for (const c of columns) cell(tr, c(r));
  }
}

function renderList(devices) {
  const body = $("devices").tBodies[0];
  body.replaceChildren();
  for (const d of devices) {
    const s = d.telemetry ? d.telemetry.snapshot : {};
    const tr = body.insertRow();
    tr.dataset.id = d.id;
    if (d.id === chosen) tr.className = "chosen";
    cell(tr, groupId(d.id));
    cell(tr, d.name);
    cell(tr, d.online ? "na vezi" : "odspojen", d.online ? "online" : "offline");
    cell(tr, d.telemetry ? when(d.telemetry.received) : "—");
    cell(tr, s.os);
    cell(tr, s.user);
    cell(tr, s.cpuUsage !== undefined ? s.cpuUsage + " %" : "");
    cell(tr, s.memTotal ? formatBytes(s.memFree) + " slobodno od " + formatBytes(s.memTotal) : "");
    cell(tr, d.telemetry ? s.programCount : "");
    tr.addEventListener("click", () => { chosen = d.id; refresh(); });
  }
}

function renderDevice(d) {
  $("device").hidden = false;
  $("device-title").textContent = groupId(d.id) + (d.name ? " – " + d.name : "") +
    (d.online ? "" : " (odspojen)");
  const s = d.telemetry ? d.telemetry.snapshot : {};
  const facts = [
    ["Snimka primljena", d.telemetry ? when(d.telemetry.received) : "još nije stigla"],
    ["Snimljeno", when(s.time)],
    ["Računalo", s.hostname],
    ["Sustav", s.os],
    ["Arhitektura", s.arch],
    ["Pokrenut", when(s.bootTime)],
    ["Korisnik", s.user],
    ["Proizvođač", s.manufacturer],
    ["Model", s.model],
    ["BIOS", s.bios],
    ["Procesor", s.cpu],
    ["Jezgre", s.cores],
    ["Opterećenje", s.cpuUsage !== undefined ? s.cpuUsage + " %" : ""],
    ["Memorija", s.memTotal ? formatBytes(s.memFree) + " slobodno od " + formatBytes(s.memTotal) : ""],
    ["Čeka restart", s.rebootPending ? "da" : "ne"],
    ["Verzija agenta", s.agentVersion],
  ];
  const body = $("facts").tBodies[0];
  body.replaceChildren();
  for (const [name, value] of facts) {
    if (value === undefined || value === "") continue;
    const tr = body.insertRow();
    const th = document.createElement("th");
    th.textContent = name;
    tr.appendChild(th);
    cell(tr, value);
  }
  fillRows($("disks"), s.disks, [
    (x) => x.mount, (x) => x.label, (x) => x.fs, (x) => formatBytes(x.total), (x) => formatBytes(x.free),
  ]);
  fillRows($("net"), s.net, [(x) => x.name, (x) => x.mac, (x) => (x.ips || []).join(", ")]);
  const programs = s.programs || [];
  $("programs-title").textContent = "Programi (" + programs.length + ")" +
    (d.telemetry && d.telemetry.programsReceived ? " – popis od " + when(d.telemetry.programsReceived) : "");
  fillRows($("programs"), programs, [
    (x) => x.name, (x) => x.version, (x) => x.publisher, (x) => x.installDate,
  ]);

  $("get-logs").disabled = !d.logs;
  $("logs-state").textContent = d.logs
    ? "zapisi od " + when(d.logs.received) + " (" + formatBytes(d.logs.size) + ")"
    : "";
  const r = d.reboot;
  let state = "";
  if (r) {
    state = (r.cancel ? "otkazivanje" : "restart za " + r.delay + " s") + " zatraženo " + when(r.asked);
    if (!r.answered) state += " – čeka odgovor";
    else if (r.ok) state += " – prihvaćeno";
    else state += " – odbijeno: " + r.error;
  }
  $("reboot-state").textContent = state;
}

async function refresh() {
  if (!token) return;
  try {
    const list = await (await api("GET", "/api/devices")).json();
    renderList(list.devices);
    if (chosen) renderDevice(await (await api("GET", "/api/devices?id=" + chosen)).json());
    say("Uređaja: " + list.devices.length);
  } catch (e) {
    say("Greška: " + e.message, true);
  }
}

async function act(method, path, done) {
  try {
    await api(method, path);
    say(done);
  } catch (e) {
    say("Greška: " + e.message, true);
  }
  await refresh();
}

$("token-form").addEventListener("submit", (ev) => {
  ev.preventDefault();
  token = $("admin-token").value;
  clearInterval(timer);
  timer = setInterval(refresh, 5000);
  refresh();
});

$("ask-logs").addEventListener("click", () =>
  act("POST", "/api/logs?id=" + chosen, "Zapisi su zatraženi."));

$("get-logs").addEventListener("click", async () => {
  try {
    const blob = await (await api("GET", "/api/logs?id=" + chosen)).blob();
    const a = document.createElement("a");
    a.href = URL.createObjectURL(blob);
    a.download = "zevrin-zapisi-" + chosen + ".zip";
    document.body.appendChild(a);
    a.click();
    a.remove();
    URL.revokeObjectURL(a.href);
  } catch (e) {
    say("Greška: " + e.message, true);
  }
});

function rebootPath(cancel) {
  const q = new URLSearchParams({ id: chosen });
  if (cancel) q.set("cancel", "true");
  else q.set("delay", $("reboot-delay").value);
  const tech = $("reboot-technician").value.trim();
  if (tech) q.set("technician", tech);
  return "/api/reboot?" + q.toString();
}

$("reboot-form").addEventListener("submit", (ev) => {
  ev.preventDefault();
  act("POST", rebootPath(false), "Restart je zatražen.");
});
$("reboot-cancel").addEventListener("click", () =>
  act("POST", rebootPath(true), "Otkazivanje restarta je zatraženo."));
