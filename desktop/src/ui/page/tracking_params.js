// Cleans the addresses forms are sent to: tracking parameters leave a form's action and its
// submitting control's formaction before the form goes. The shell cleans page addresses itself;
// a form's data would be lost if it reloaded a cleaned address.
(function () {
  'use strict';
  var PARAMS = __ORVA_PARAMS__;
  var PREFIXES = __ORVA_PREFIXES__;
  function isTracking(name) {
    name = String(name).toLowerCase();
    if (PARAMS.indexOf(name) >= 0) return true;
    for (var i = 0; i < PREFIXES.length; i++) {
      var prefix = PREFIXES[i];
      if (name.length > prefix.length && name.slice(0, prefix.length) === prefix) return true;
    }
    return false;
  }
  function clean(address) {
    if (typeof address !== 'string' || address.length > 8192 || !/^https?:\/\//i.test(address)) return address;
    var hash = address.indexOf('#');
    var fragment = hash >= 0 ? address.slice(hash) : '';
    var rest = hash >= 0 ? address.slice(0, hash) : address;
    var question = rest.indexOf('?');
    if (question < 0) return address;
    var parts = rest.slice(question + 1).split('&'), kept = [], removed = false;
    for (var i = 0; i < parts.length; i++) {
      if (parts[i] === '') continue;
      var equals = parts[i].indexOf('=');
      if (isTracking(equals >= 0 ? parts[i].slice(0, equals) : parts[i])) removed = true;
      else kept.push(parts[i]);
    }
    if (!removed) return address;
    return rest.slice(0, question) + (kept.length ? '?' + kept.join('&') : '') + fragment;
  }
  function cleanAttribute(element, name) {
    if (element && element.hasAttribute && element.hasAttribute(name)) {
      var value = element.getAttribute(name), cleaned = clean(value);
      if (cleaned !== value) element.setAttribute(name, cleaned);
    }
  }
  function cleanForm(form, submitter) {
    try {
      cleanAttribute(submitter, 'formaction');
      cleanAttribute(form, 'action');
    } catch (e) {}
  }
  document.addEventListener('submit', function (event) { cleanForm(event.target, event.submitter); }, true);
  var proto = self.HTMLFormElement && HTMLFormElement.prototype;
  if (proto) {
    var original = proto.submit;
    var replaced = { submit: function () { cleanForm(this, null); return original.apply(this, arguments); } }.submit;
    Object.defineProperty(proto, 'submit', { value: replaced, writable: true, configurable: true, enumerable: true });
  }
  /*__ORVA_TEST_HOOK__*/
})();
