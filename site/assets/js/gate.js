// The challenge page's behaviour: when the reCAPTCHA widget is solved, post
// its answer and the page the visitor wanted to <prefix>/ok; on success go
// back to that page (only an http or https address), on failure say why
// and reset the widget. Every text comes from the page's data attributes.
(function () {
  'use strict';

  var gate = document.getElementById('gate');
  if (!gate) return;
  var texts = gate.dataset;
  var status = document.getElementById('status');

  function say(text, kind) {
    status.textContent = text || '';
    status.className = 'status' + (kind ? ' ' + kind : '');
  }

  // The prefix as the operator wrote it ("gate", "/gate" or "/gate/").
  function endpoint() {
    var prefix = (texts.prefix || '').replace(/^\/+|\/+$/g, '');
    return (prefix ? '/' + prefix : '') + '/ok';
  }

  // The page to return to, or null when it is not an absolute http(s) URL.
  function returnTarget(referer) {
    if (!/^https?:\/\//i.test(referer || '')) return null;
    try {
      var url = new URL(referer);
      return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
    } catch (e) {
      return null;
    }
  }

  function resetWidget() {
    if (window.grecaptcha && typeof window.grecaptcha.reset === 'function') window.grecaptcha.reset();
  }

  function failed(message) {
    var text = message === 'recaptcha no success' ? texts.errNoSuccess : texts.errService;
    say(text, 'error');
    resetWidget();
  }

  function goBack(target) {
    var left = 3;
    var tick = function () {
      if (left === 0) {
        window.location.assign(target);
        return;
      }
      say(texts['redirect-' + left], 'ok');
      left -= 1;
      window.setTimeout(tick, 1000);
    };
    tick();
  }

  window.gateSolved = function (token) {
    say(texts.verifying);
    var body = new URLSearchParams();
    body.append('g-captcha-response', token || '');
    body.append('referer', texts.referer || '');
    fetch(endpoint(), {
      method: 'POST',
      body: body,
      credentials: 'same-origin',
      headers: { 'Accept': 'application/json' }
    })
      .then(function (response) { return response.json(); })
      .then(function (answer) {
        if (!answer || answer.status !== 'ok') {
          failed(answer && answer.message);
          return;
        }
        var target = returnTarget(texts.referer);
        if (target) {
          goBack(target);
        } else {
          say(texts.solvedStay, 'ok');
        }
      })
      .catch(function () {
        say(texts.errNetwork, 'error');
        resetWidget();
      });
  };
})();
