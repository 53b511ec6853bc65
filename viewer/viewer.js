// The viewer of nearby links and protected files. The key stays in the link's fragment, which
// the browser never sends; the package is opened by the WebAssembly module on this device, and
// the file is only ever shown as a picture, sound, video or plain text.
"use strict";

(() => {
  // The server puts the share's token in front of these two paths.
  const MODULE_PATH = "/s/orva_viewer.wasm";
  const PACKAGE_PATH = "/v1/s/";
  const PROTECTED_FILE_MOST = 73400320;

  const $ = (id) => document.getElementById(id);
  const setStatus = (text) => { $("status").textContent = text; };
  const setMessage = (text) => { $("open-message").textContent = text; };

  const objectUrls = [];
  let shownContent = null;

  // ---- The module ----

  async function loadModule() {
    const response = await fetch(MODULE_PATH, { cache: "no-store", credentials: "omit" });
    if (!response.ok) throw new Error("no module");
    const { instance } = await WebAssembly.instantiate(await response.arrayBuffer(), {});
    return instance.exports;
  }

  function copyIn(m, bytes) {
    const at = m.alloc(bytes.length);
    if (!at) throw new Error("no memory");
    new Uint8Array(m.memory.buffer, at, bytes.length).set(bytes);
    return at;
  }

  function release(m, at, length) {
    new Uint8Array(m.memory.buffer, at, length).fill(0);
    m.dealloc(at, length);
  }

  const readText = (m) => new TextDecoder().decode(new Uint8Array(m.memory.buffer, m.text_ptr(), m.text_len()));
  const readData = (m) => new Uint8Array(m.memory.buffer, m.data_ptr(), m.data_len()).slice();

  // ---- Showing a file ----

  const KINDS = {
    png: ["picture", "image/png"], jpg: ["picture", "image/jpeg"], jpeg: ["picture", "image/jpeg"],
    gif: ["picture", "image/gif"], webp: ["picture", "image/webp"],
    mp3: ["sound", "audio/mpeg"], m4a: ["sound", "audio/mp4"], wav: ["sound", "audio/wav"],
    ogg: ["sound", "audio/ogg"], oga: ["sound", "audio/ogg"], aac: ["sound", "audio/aac"], flac: ["sound", "audio/flac"],
    mp4: ["video", "video/mp4"], m4v: ["video", "video/mp4"], webm: ["video", "video/webm"],
    txt: ["text", "text/plain"], md: ["text", "text/plain"], csv: ["text", "text/plain"], json: ["text", "text/plain"],
  };

  function kindOf(name) {
    const dot = name.lastIndexOf(".");
    const extension = dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
    return Object.hasOwn(KINDS, extension) ? KINDS[extension] : ["other", "application/octet-stream"];
  }

  function sizeText(size) {
    if (size < 1024) return size + " bytes";
    if (size < 1048576) return (size / 1024).toFixed(1) + " KB";
    return (size / 1048576).toFixed(1) + " MB";
  }

  function blobUrl(content, type) {
    const url = URL.createObjectURL(new Blob([content], { type }));
    objectUrls.push(url);
    return url;
  }

  function showFile(description, content) {
    shownContent = content;
    const [kind, type] = kindOf(description.name);
    const viewOnly = description.viewOnly === true;
    $("file-name").textContent = description.name;
    $("file-details").textContent = sizeText(description.size) +
      (description.expires === undefined
        ? " · protected file, no expiry"
        : " · link expires " + new Date(description.expires * 1000).toLocaleString());

    const shown = $("file-shown");
    shown.replaceChildren();
    let element = null;
    if (kind === "picture") {
      element = document.createElement("img");
      element.alt = description.name;
      element.src = blobUrl(content, type);
    } else if (kind === "sound" || kind === "video") {
      element = document.createElement(kind === "sound" ? "audio" : "video");
      element.controls = true;
      if (viewOnly) element.setAttribute("controlslist", "nodownload");
      element.src = blobUrl(content, type);
    } else if (kind === "text") {
      element = document.createElement("pre");
      element.textContent = new TextDecoder("utf-8").decode(content);
    }
    if (element) shown.append(element);

    const notes = [];
    if (viewOnly && kind === "other") notes.push("This kind of file cannot be shown here, and the sender allowed viewing only.");
    if (!viewOnly) {
      const save = document.createElement("a");
      save.className = "save";
      save.textContent = "Save the file";
      save.download = description.name;
      save.href = blobUrl(content, type);
      shown.append(save);
    } else {
      for (const event of ["contextmenu", "dragstart"]) shown.addEventListener(event, (e) => e.preventDefault());
      notes.push("View only: there is no download here, but anyone can still photograph or record the screen.");
    }
    if (description.oneTime === true) {
      notes.push("This link could be opened only once; it will not open again, so keep this page open while you need it.");
    }
    $("file-notes").textContent = notes.join(" ");
    $("file-section").hidden = false;
  }

  window.addEventListener("pagehide", () => {
    for (const url of objectUrls) URL.revokeObjectURL(url);
    objectUrls.length = 0;
    if (shownContent) shownContent.fill(0);
  });

  // ---- A nearby link ----

  async function openLink(m, fragment) {
    const key = new TextEncoder().encode(fragment);
    const keyAt = copyIn(m, key);
    let keyHeld = true;
    const releaseKey = () => {
      if (!keyHeld) return;
      keyHeld = false;
      release(m, keyAt, key.length);
      key.fill(0);
    };
    try {
      if (m.link_id(keyAt, key.length) !== 0) {
        setStatus("This link is not complete or not a Orva link.");
        return;
      }
      const id = readText(m);
      let packageBytes;
      try {
        const response = await fetch(PACKAGE_PATH + id, { cache: "no-store", credentials: "omit", referrerPolicy: "no-referrer" });
        if (response.status === 404) {
          setStatus("This link has expired, was stopped by its owner, or could be opened only once and already was.");
          return;
        }
        if (!response.ok) throw new Error("status " + response.status);
        packageBytes = new Uint8Array(await response.arrayBuffer());
      } catch {
        setStatus("The file could not be fetched. Check the connection and try the link again.");
        return;
      }
      const packageAt = copyIn(m, packageBytes);
      const result = m.open_share(keyAt, key.length, packageAt, packageBytes.length, Date.now() / 1000);
      releaseKey();
      release(m, packageAt, packageBytes.length);
      packageBytes.fill(0);
      if (result !== 0) {
        m.clear();
        setStatus(result === 3 ? "This link has expired."
                               : "This link does not open this file. It may be damaged, changed, or copied incompletely.");
        return;
      }
      const description = JSON.parse(readText(m));
      const content = readData(m);
      m.clear();
      showFile(description, content);
      setStatus("Shared with you from Orva.");
    } finally {
      releaseKey();
    }
  }

  // ---- A protected file ----

  function protectedFileMode(m) {
    setStatus("");
    $("open-section").hidden = false;
    document.title = "Orva Viewer";
    let chosen = null;

    function choose(file) {
      if (!file) return;
      if (file.size > PROTECTED_FILE_MOST) {
        chosen = null;
        $("chosen").textContent = "";
        setMessage("This file is too big for a protected file (64 MB at most).");
        return;
      }
      chosen = file;
      setMessage("");
      $("chosen").textContent = file.name + " (" + (file.size / 1048576).toFixed(1) + " MB)";
    }

    $("file-input").addEventListener("change", (e) => choose(e.target.files[0]));
    const drop = $("drop");
    drop.addEventListener("dragover", (e) => { e.preventDefault(); drop.classList.add("over"); });
    drop.addEventListener("dragleave", () => drop.classList.remove("over"));
    drop.addEventListener("drop", (e) => {
      e.preventDefault();
      drop.classList.remove("over");
      choose(e.dataTransfer.files[0]);
    });

    $("open-button").addEventListener("click", async () => {
      if (!chosen) {
        setMessage("Choose the protected file first (it ends in .orvapkg).");
        return;
      }
      const codeField = $("code");
      if (codeField.value.trim() === "") {
        setMessage("Type the code the sender gave you.");
        return;
      }
      setMessage("Opening…");
      let fileBytes;
      try {
        fileBytes = new Uint8Array(await chosen.arrayBuffer());
      } catch {
        setMessage("This file could not be read.");
        return;
      }
      const code = new TextEncoder().encode(codeField.value);
      let result;
      try {
        const codeAt = copyIn(m, code);
        const fileAt = copyIn(m, fileBytes);
        result = m.open_file(codeAt, code.length, fileAt, fileBytes.length, Date.now() / 1000);
        release(m, codeAt, code.length);
        release(m, fileAt, fileBytes.length);
      } catch {
        result = 2;
      }
      fileBytes.fill(0);
      code.fill(0);
      if (result !== 0) {
        m.clear();
        setMessage(result === 1 ? "That is not a Orva code. It has 13 groups of 4 letters and numbers."
                 : result === 3 ? "This file has expired."
                 : "This code does not open this file. Check the code, or the file may be damaged or changed.");
        return;
      }
      const description = JSON.parse(readText(m));
      const content = readData(m);
      m.clear();
      codeField.value = "";
      setMessage("");
      $("open-section").hidden = true;
      showFile(description, content);
      setStatus("Opened here, on this device. Nothing was sent anywhere.");
    });
  }

  // ---- Start ----

  async function start() {
    const fragment = location.hash.startsWith("#") ? location.hash.slice(1) : location.hash;
    if (location.hash !== "") history.replaceState(null, "", location.pathname);
    window.addEventListener("hashchange", () => location.reload());
    let m;
    try {
      m = await loadModule();
    } catch {
      setStatus("This browser cannot open Orva links (WebAssembly is needed).");
      return;
    }
    if (fragment === "") {
      protectedFileMode(m);
    } else {
      await openLink(m, fragment).catch(() =>
        setStatus("This link does not open this file. It may be damaged, changed, or copied incompletely."));
    }
  }

  start();
})();
