// The connect form and the status line: the form's fields go to
// connection.connect when it is submitted, #disconnect ends the session,
// and the status line and the two buttons follow the connection's state.

export function attachConnectForm(conn, { el }) {
  function submit() {
    conn.connect({
      id: el.id.value,
      password: el.password.value,
      token: el.token.value,
      technician: el.technician.value,
    });
  }

  // Fills the fields ({id, password, token, technician}; absent ones empty).
  function fill(values) {
    el.id.value = values.id || "";
    el.password.value = values.password || "";
    el.token.value = values.token || "";
    el.technician.value = values.technician || "";
  }

  el.form.addEventListener("submit", (ev) => {
    ev.preventDefault();
    submit();
  });
  el.disconnect.addEventListener("click", () => conn.disconnect());

  conn.on("state", (state, text, isError) => {
    el.status.textContent = text;
    el.status.classList.toggle("error", isError);
    const busy = state !== "idle" && state !== "ended";
    el.connect.disabled = busy;
    el.disconnect.disabled = !busy;
  });

  return { fill, submit };
}
