// The simulated phone's screen: its approval question with the comparison code, its other
// questions, the computers it trusts, and its own buttons to end the session or drop the link.
// It stays beside the page while the phone runs, or is a panel when the window is too narrow.
"use strict";
let SIM = null;
function phoneScreen(S) {
  const out = [el("h1", { text: t("phone.title") })];
  if (!SIM || !SIM.running) return out;
  if (!SIM.ask && !SIM.stepup && !SIM.passkey) out.push(el("p", { class: "lead", text: t("phone.idle") }));
  if (SIM.ask) {
    const a = SIM.ask, answer = (word) => send("sim-approve", a.id + "|" + word);
    out.push(el("p", { class: "lead", text: t("phone.ask") }),
      el("p", { id: "sim-code", class: "sas", text: a.code }),
      a.fp ? el("p", { text: t("phone.computer", a.fp) }) : null,
      el("div", { class: "tabs" },
        el("button", { id: "sim-once", class: "btn primary", text: t("phone.allow_once"), on: () => answer("once") }),
        a.trusted ? null : el("button", { id: "sim-trust", class: "btn", text: t("phone.trust"), on: () => answer("trust") }),
        el("button", { id: "sim-guest", class: "btn", text: t("phone.guest"), on: () => answer("guest") }),
        el("button", { id: "sim-refuse", class: "btn", text: t("phone.refuse"), on: () => answer("refuse") })));
  }
  if (SIM.stepup) {
    const u = SIM.stepup, answer = (yes) => send("sim-stepup", u.id + "|" + (yes ? "1" : "0"));
    out.push(el("h2", { text: t("phone.sensitive") }),
      el("p", { class: "lead", text: t("phone.sensitive_ask", u.site) }),
      el("div", { class: "tabs" },
        el("button", { id: "sim-stepup-allow", class: "btn primary", text: t("phone.allow"), on: () => answer(true) }),
        el("button", { id: "sim-stepup-deny", class: "btn", text: t("phone.deny"), on: () => answer(false) })));
  }
  if (SIM.passkey) {
    const p = SIM.passkey, answer = (account) => send("sim-passkey", p.id + "|" + account);
    const accounts = Array.isArray(p.accounts) ? p.accounts : [];
    out.push(el("h2", { text: t("phone.passkey") }));
    if (p.op === "create") {
      out.push(el("p", { class: "lead", text: t("phone.passkey_create", p.rp, p.user) }),
        el("div", { class: "tabs" },
          el("button", { id: "sim-passkey-0", class: "btn primary", text: t("phone.make_passkey"), on: () => answer(0) }),
          el("button", { id: "sim-passkey-refuse", class: "btn", text: t("phone.refuse"), on: () => answer(-1) })));
    } else {
      out.push(el("p", { class: "lead", text: t("phone.passkey_sign_in", p.rp) }),
        el("div", { class: "tabs" },
          accounts.map((name, i) => el("button", { id: "sim-passkey-" + i, class: "btn primary", text: String(name), on: () => answer(i) })),
          el("button", { id: "sim-passkey-refuse", class: "btn", text: t("phone.refuse"), on: () => answer(-1) })));
    }
  }
  if (SIM.trusted.length) out.push(el("h2", { text: t("phone.trusted") }), el("div", { class: "grid" },
    SIM.trusted.map((fp) => el("div", { class: "site" }, el("span", { class: "name", text: fp }),
      el("button", { class: "btn", text: t("phone.revoke"), on: () => send("sim-revoke", fp) })))));
  out.push(el("div", { class: "tabs" },
    el("button", { id: "sim-end", class: "btn", text: t("phone.end"), on: () => send("sim-end") }),
    el("button", { id: "sim-drop", class: "btn", text: t("phone.drop"), on: () => send("sim-drop") })));
  return out;
}
panel("phone", { draw: phoneScreen });
sideDraw = (S) => (SIM && SIM.running ? phoneScreen(S) : null);
orva.sim = (screen) => {
  SIM = screen;
  if (SIM.ask && !(S && S.side > 0)) showPanel("phone");
  else draw();
};
