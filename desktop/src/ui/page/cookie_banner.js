// Answers consent banners with "reject": the refusal control of a known consent tool, or a
// short button whose label says no and that sits inside something named for cookies or
// consent. At most one click a document; it watches the page for 20 seconds, then stops.
(function () {
  'use strict';
  var SELECTORS = ['#onetrust-reject-all-handler', '.ot-pc-refuse-all-handler', '#CybotCookiebotDialogBodyButtonDecline',
    '#CybotCookiebotDialogBodyLevelButtonLevelOptinDeclineAll', '#didomi-notice-disagree-button',
    '.didomi-continue-without-agreeing', ".qc-cmp2-summary-buttons button[mode='secondary']", '#truste-consent-required',
    '.cky-btn-reject', '.cmplz-deny', '.osano-cm-denyAll', '.cc-deny', '#tarteaucitronAllDenied2', '.iubenda-cs-reject-btn',
    "[data-testid='uc-deny-all-button']", '.sp_choice_type_REJECT_ALL', '.fc-cta-do-not-consent'];
  var REFUSAL = /^(reject( all)?( cookies)?|decline( all)?|deny( all)?|refuse( all)?|necessary( cookies)? only|only( strictly)? necessary( cookies)?|use necessary cookies only|continue without (accepting|agreeing)|disagree|rechazar( todo| todas)?|denegar|solo (las )?necesarias|tout refuser|refuser|alle ablehnen|ablehnen|rifiuta( tutto)?)$/i;
  var AREA_WORDS = ['cookie', 'consent', 'gdpr', 'privacy', 'cmp', 'banner'];
  var CONTROLS = "button, [role='button'], a[href='#'], input[type='button']";
  var clicked = false, observer = null, timer = 0;

  function visible(element) {
    var box = element.getBoundingClientRect();
    return box.width > 0 && box.height > 0 && getComputedStyle(element).visibility !== 'hidden';
  }
  function label(element) {
    var text = String(element.innerText || element.textContent || '').trim();
    if (!text) text = String(element.value || '').trim();
    return text.replace(/\s+/g, ' ');
  }
  function inConsentArea(element) {
    for (var node = element, level = 0; node && level < 8; node = node.parentElement, level++) {
      var names = [node.id || '', typeof node.className === 'string' ? node.className : '',
        (node.getAttribute && node.getAttribute('aria-label')) || ''].join(' ').toLowerCase();
      for (var i = 0; i < AREA_WORDS.length; i++) if (names.indexOf(AREA_WORDS[i]) >= 0) return true;
    }
    return false;
  }
  function stop() {
    if (observer) observer.disconnect();
    observer = null;
    clearTimeout(timer);
  }
  function press(element) {
    clicked = true;
    stop();
    element.click();
  }
  function attempt() {
    if (clicked) return;
    for (var i = 0; i < SELECTORS.length; i++) {
      var known = document.querySelector(SELECTORS[i]);
      if (known && visible(known)) return press(known);
    }
    var controls = document.querySelectorAll(CONTROLS);
    for (var j = 0; j < controls.length; j++) {
      var text = label(controls[j]);
      if (text.length < 40 && REFUSAL.test(text) && inConsentArea(controls[j]) && visible(controls[j]))
        return press(controls[j]);
    }
  }
  function start() {
    if (clicked || !timer) return;
    attempt();
    if (clicked || !document.documentElement) return;
    observer = new MutationObserver(attempt);
    observer.observe(document.documentElement, { childList: true, subtree: true });
  }
  timer = setTimeout(function () { timer = 0; stop(); }, 20000);
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
  else start();
})();
