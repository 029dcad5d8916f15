// The admin page: downloads an installer package for a company. The admin
// token travels in the request's Authorization header, never in its address.
const form = document.getElementById("package-form");
const status = document.getElementById("status");

// The address by which the agents reach this server: the page's own origin
// (the agent turns http into ws and https into wss).
export function packageTarget(origin, fields) {
  const q = new URLSearchParams({ enrollKey: fields.enrollKey, server: origin });
  if (fields.company) q.set("company", fields.company);
  if (fields.password) q.set("password", fields.password);
  if (fields.mode) q.set("mode", fields.mode);
  return "/api/package?" + q.toString();
}

form.addEventListener("submit", async (ev) => {
  ev.preventDefault();
  status.textContent = "Izrađujem paket…";
  const target = packageTarget(location.origin, {
    enrollKey: document.getElementById("enroll-key").value.trim(),
    company: document.getElementById("company").value.trim(),
    password: document.getElementById("fixed-password").value,
    mode: document.getElementById("mode").value,
  });
  try {
    const res = await fetch(target, {
      headers: { Authorization: "Bearer " + document.getElementById("admin-token").value },
    });
    if (!res.ok) {
      status.textContent = "Greška: " + (await res.text()).trim();
      return;
    }
    const blob = await res.blob();
    const a = document.createElement("a");
    a.href = URL.createObjectURL(blob);
    a.download = "zevrin-agent-setup";
    document.body.appendChild(a);
    a.click();
    a.remove();
    URL.revokeObjectURL(a.href);
    status.textContent = "Paket je preuzet.";
  } catch (e) {
    status.textContent = "Greška: " + e.message;
  }
});
