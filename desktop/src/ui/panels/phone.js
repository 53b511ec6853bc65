// The simulated phone's screen: its approval question with the comparison code, its other
// questions, the computers it trusts, and its own buttons to end the session or drop the link.
"use strict";
let SIM = null;
panel("phone", { draw(S) {
  const out = [el("h1", { text: t("Simulated phone") })];
  if (!SIM || !SIM.running) return out;
  if (SIM.ask) {
    const a = SIM.ask, answer = (word) => send("sim-approve", a.id + "|" + word);
    out.push(el("p", { class: "lead", text: t("A computer wants to open your Wallet.") }),
      el("p", { id: "sim-code", class: "sas", text: a.code }),
      a.fp ? el("p", { text: t("Computer: {0}", a.fp) }) : null,
      el("div", { class: "tabs" },
        el("button", { id: "sim-once", class: "btn primary", text: t("Allow once"), on: () => answer("once") }),
        a.trusted ? null : el("button", { id: "sim-trust", class: "btn", text: t("Trust this computer"), on: () => answer("trust") }),
        el("button", { id: "sim-guest", class: "btn", text: t("Guest"), on: () => answer("guest") }),
        el("button", { id: "sim-refuse", class: "btn", text: t("Refuse"), on: () => answer("refuse") })));
  }
  if (SIM.stepup) {
    const u = SIM.stepup, answer = (yes) => send("sim-stepup", u.id + "|" + (yes ? "1" : "0"));
    out.push(el("h2", { text: t("Sensitive site") }),
      el("p", { class: "lead", text: t("The computer asks to open {0}, a sensitive site.", u.site) }),
      el("div", { class: "tabs" },
        el("button", { id: "sim-stepup-allow", class: "btn primary", text: t("Allow"), on: () => answer(true) }),
        el("button", { id: "sim-stepup-deny", class: "btn", text: t("Deny"), on: () => answer(false) })));
  }
  if (SIM.passkey) {
    const p = SIM.passkey, answer = (account) => send("sim-passkey", p.id + "|" + account);
    const accounts = Array.isArray(p.accounts) ? p.accounts : [];
    out.push(el("h2", { text: t("Passkey") }));
    if (p.op === "create") {
      out.push(el("p", { class: "lead", text: t("{0} wants to make a passkey for {1}.", p.rp, p.user) }),
        el("div", { class: "tabs" },
          el("button", { id: "sim-passkey-0", class: "btn primary", text: t("Make the passkey"), on: () => answer(0) }),
          el("button", { id: "sim-passkey-refuse", class: "btn", text: t("Refuse"), on: () => answer(-1) })));
    } else {
      out.push(el("p", { class: "lead", text: t("{0} asks to sign in with a passkey. Choose the account:", p.rp) }),
        el("div", { class: "tabs" },
          accounts.map((name, i) => el("button", { id: "sim-passkey-" + i, class: "btn primary", text: String(name), on: () => answer(i) })),
          el("button", { id: "sim-passkey-refuse", class: "btn", text: t("Refuse"), on: () => answer(-1) })));
    }
  }
  if (SIM.trusted.length) out.push(el("h2", { text: t("Trusted computers") }), el("div", { class: "grid" },
    SIM.trusted.map((fp) => el("div", { class: "site" }, el("span", { class: "name", text: fp }),
      el("button", { class: "btn", text: t("Revoke"), on: () => send("sim-revoke", fp) })))));
  out.push(el("div", { class: "tabs" },
    el("button", { id: "sim-end", class: "btn", text: t("End session"), on: () => send("sim-end") }),
    el("button", { id: "sim-drop", class: "btn", text: t("Drop link"), on: () => send("sim-drop") })));
  return out;
} });
orva.sim = (screen) => { SIM = screen; if (SIM.ask) showPanel("phone"); else if (openPanel === "phone") draw(); };
