// Passkeys for pages: navigator.credentials.create and get with a publicKey member are queued
// for the shell, which checks them against the page's real address and asks the owner's phone;
// the answer comes back through done() and settles the page's promise. The engine has no
// WebAuthn of its own, so the bridge defines navigator.credentials and PublicKeyCredential where
// they are missing. Each document draws its own nonce: an answer meant for an earlier document
// at the same address (a reload) carries the old nonce and is ignored.
(function () {
  'use strict';
  if (window.top !== window || !window.isSecureContext) return;
  var DEFAULT_REFUSAL = 'The operation either timed out or was not allowed.';
  var DOMEx = window.DOMException, TypeErr = window.TypeError, Prom = window.Promise;
  var nonce = (function () {
    var bytes = new Uint8Array(16), out = '';
    window.crypto.getRandomValues(bytes);
    for (var i = 0; i < bytes.length; i++) out += (bytes[i] < 16 ? '0' : '') + bytes[i].toString(16);
    return out;
  })();

  var container = navigator.credentials;
  var platformCreate = container && typeof container.create === 'function' ? container.create.bind(container) : null;
  var platformGet = container && typeof container.get === 'function' ? container.get.bind(container) : null;
  var Credential = window.PublicKeyCredential;
  if (typeof Credential !== 'function') {
    Credential = function PublicKeyCredential() { throw new TypeErr('Illegal constructor'); };
    // No authenticator of this computer's own answers: passkeys come from the phone.
    Credential.isUserVerifyingPlatformAuthenticatorAvailable = function () { return Prom.resolve(false); };
    Credential.isConditionalMediationAvailable = function () { return Prom.resolve(false); };
    Object.defineProperty(window, 'PublicKeyCredential', { value: Credential, writable: true, configurable: true });
  }

  var queue = [], waiting = {}, next = 1;

  function bytesOf(source) {
    if (source instanceof ArrayBuffer) return new Uint8Array(source);
    if (ArrayBuffer.isView(source)) return new Uint8Array(source.buffer, source.byteOffset, source.byteLength);
    throw new TypeErr('not a buffer');
  }
  function encode(source) {
    if (source === undefined || source === null) return '';
    var bytes = bytesOf(source), text = '';
    for (var i = 0; i < bytes.length; i++) text += String.fromCharCode(bytes[i]);
    return btoa(text).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  }
  function decode(text) {
    if (typeof text !== 'string' || !/^[A-Za-z0-9_-]*$/.test(text)) throw new TypeErr('not base64url');
    var plain = text.replace(/-/g, '+').replace(/_/g, '/');
    while (plain.length % 4) plain += '=';
    var binary = atob(plain), bytes = new Uint8Array(binary.length);
    for (var i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes.buffer;
  }
  function text(value) { return value === undefined || value === null ? '' : String(value); }
  function ids(list) {
    var out = [];
    if (list) for (var i = 0; i < list.length; i++) out.push(encode(list[i].id));
    return out.join(',');
  }
  function record(id, create, key) {
    var fields;
    if (create) {
      var rp = key.rp || {}, user = key.user || {}, es256 = false, params = key.pubKeyCredParams || [];
      for (var i = 0; i < params.length; i++) if (params[i] && params[i].alg === -7) es256 = true;
      fields = [id, 'create', location.origin, text(rp.id), encode(key.challenge), text(rp.name), encode(user.id),
        text(user.name), text(user.displayName), ids(key.excludeCredentials), es256 ? '1' : '0', nonce];
    } else {
      fields = [id, 'get', location.origin, text(key.rpId), encode(key.challenge), '', '', '', '',
        ids(key.allowCredentials), '1', nonce];
    }
    return fields.map(function (field) { return encodeURIComponent(String(field)); }).join('&');
  }
  function bridge(create, options, platform) {
    var id = next++;
    return new Prom(function (resolve, reject) {
      waiting[id] = { resolve: resolve, reject: reject, create: create,
        platform: function () { return platform ? platform(options) : Prom.reject(new DOMEx(DEFAULT_REFUSAL, 'NotAllowedError')); } };
      try {
        queue.push(record(id, create, options.publicKey));
      } catch (error) {
        delete waiting[id];
        reject(new TypeErr('Invalid passkey options'));
      }
    });
  }

  function attestation(r) {
    var response = Object.create(window.AuthenticatorAttestationResponse ? AuthenticatorAttestationResponse.prototype : Object.prototype);
    var values = { clientDataJSON: decode(r.clientDataJSON), attestationObject: decode(r.attestationObject) };
    var authData = decode(r.authenticatorData), publicKey = decode(r.publicKey);
    Object.defineProperties(response, {
      clientDataJSON: { value: values.clientDataJSON, enumerable: true },
      attestationObject: { value: values.attestationObject, enumerable: true },
      getTransports: { value: function () { return ['hybrid']; } },
      getAuthenticatorData: { value: function () { return authData; } },
      getPublicKey: { value: function () { return publicKey; } },
      getPublicKeyAlgorithm: { value: function () { return -7; } },
      toJSON: { value: function () {
        return { clientDataJSON: r.clientDataJSON, attestationObject: r.attestationObject,
          authenticatorData: r.authenticatorData, transports: ['hybrid'], publicKey: r.publicKey, publicKeyAlgorithm: -7 };
      } }
    });
    return response;
  }
  function assertion(r) {
    var response = Object.create(window.AuthenticatorAssertionResponse ? AuthenticatorAssertionResponse.prototype : Object.prototype);
    var handle = r.userHandle ? decode(r.userHandle) : null;
    Object.defineProperties(response, {
      clientDataJSON: { value: decode(r.clientDataJSON), enumerable: true },
      authenticatorData: { value: decode(r.authenticatorData), enumerable: true },
      signature: { value: decode(r.signature), enumerable: true },
      userHandle: { value: handle, enumerable: true },
      toJSON: { value: function () {
        var out = { clientDataJSON: r.clientDataJSON, authenticatorData: r.authenticatorData, signature: r.signature };
        if (r.userHandle) out.userHandle = r.userHandle;
        return out;
      } }
    });
    return response;
  }
  function credential(create, r) {
    var response = create ? attestation(r) : assertion(r);
    var made = Object.create(Credential.prototype);
    Object.defineProperties(made, {
      id: { value: String(r.id), enumerable: true },
      rawId: { value: decode(r.id), enumerable: true },
      type: { value: 'public-key', enumerable: true },
      authenticatorAttachment: { value: 'cross-platform', enumerable: true },
      response: { value: response, enumerable: true },
      getClientExtensionResults: { value: function () { return {}; } },
      toJSON: { value: function () {
        return { id: r.id, rawId: r.id, type: 'public-key', authenticatorAttachment: 'cross-platform',
          clientExtensionResults: {}, response: response.toJSON() };
      } }
    });
    return made;
  }

  function take() {
    var out = queue.join('|');
    queue = [];
    return out;
  }
  function done(id, how, r, from) {
    if (from !== nonce || !Object.prototype.hasOwnProperty.call(waiting, id)) return;
    var entry = waiting[id];
    delete waiting[id];
    if (how === 'fallback') {
      entry.platform().then(entry.resolve, entry.reject);
    } else if (how === 'ok') {
      var made;
      try {
        made = credential(entry.create, r);
      } catch (error) {
        entry.reject(new DOMEx('The passkey could not be read.', 'UnknownError'));
        return;
      }
      entry.resolve(made);
    } else {
      entry.reject(new DOMEx(r === null || r === undefined || r === '' ? DEFAULT_REFUSAL : String(r), String(how)));
    }
  }
  Object.defineProperty(window, '__orvaPasskey', { value: Object.freeze({ take: take, done: done }) });

  function create(options) {
    if (options && options.publicKey) return bridge(true, options, platformCreate);
    return platformCreate ? platformCreate(options) : Prom.reject(new DOMEx(DEFAULT_REFUSAL, 'NotAllowedError'));
  }
  function get(options) {
    // Sign-in autofill stays with the platform.
    if (options && options.publicKey && options.mediation !== 'conditional') return bridge(false, options, platformGet);
    return platformGet ? platformGet(options) : Prom.reject(new DOMEx(DEFAULT_REFUSAL, 'NotAllowedError'));
  }
  if (container) {
    Object.defineProperty(container, 'create', { value: create, configurable: true, writable: true });
    Object.defineProperty(container, 'get', { value: get, configurable: true, writable: true });
  } else {
    var own = Object.freeze({ create: create, get: get });
    Object.defineProperty(Navigator.prototype, 'credentials', { get: function () { return own; }, configurable: true, enumerable: true });
  }
})();
