// The window's script: reads the token from the page, asks the local brelt
// service for the state of the protection and fills the page with it.
//
// Every value from the service goes into the page as text, never as markup:
// much of it comes from scripts and remote servers. Nothing is stored in the
// browser and nothing is polled; a value is read at load and again only when
// the user asks. The service answers at once from what it last saw; a state
// older than the service keeps fresh is asked for once more, and shown again
// when the new reading comes.
(function () {
  'use strict';

  // A public STUN server: asking it makes the browser reveal the addresses a
  // site could learn through WebRTC.
  var STUN_SERVER = 'stun:stun.l.google.com:19302';
  var WEBRTC_GATHER_MS = 4000;
  var WEBRTC_MAX_CANDIDATES = 60;
  var RESET_ARM_MS = 5000;
  var COPY_SIGN_MS = 1600;
  var FRESH_FOR_S = 30;  // the service reads again what is older than this

  var TEXT = {
    unavailable: 'недоступно на этом устройстве',
    failPrefix: 'не удалось получить: ',
    noService: 'служба брельта не отвечает',
    unknown: 'неизвестно',
    stateUnknown: 'Состояние неизвестно',
    protectedOn: 'Защита включена',
    protectedOff: 'Защита выключена',
    descOn: 'Трафик зашифрован и идёт через ваш сервер: российские сайты открываются напрямую, зарубежные — через защиту.',
    descOff: 'Защита включена не полностью. Пока она не заработает, замок безопасности держит зарубежные сайты закрытыми.',
    footOk: ' · всё в норме',
    footWarn: ' · есть замечания',
    footUnknown: ' · состояние неизвестно',
    resetLabel: 'Сбросить к стандартному',
    resetArmed: 'Точно сбросить? Нажмите ещё раз',
    seenDefault: 'Мы видим это по логам, чинить ничего не надо.',
    copied: 'Скопировано',
    copyFailed: 'Не скопировалось: выделите текст и скопируйте сами',
    excSaving: 'Сохраняю на вашем сервере…'
  };

  var token = '';
  var lastStatus = null;
  var excDirection = 'direct';
  var resetTimer = null;
  // What the copy buttons copy: only values the service gave, never the
  // placeholder or failure texts that stand in the same elements.
  var copyable = { key: '', sub: '', happ: '' };

  function $(id) { return document.getElementById(id); }

  function readToken() {
    var meta = document.querySelector('meta[name="brelt-token"]');
    return meta ? (meta.getAttribute('content') || '') : '';
  }

  // One call to the service. Resolves with the parsed body; rejects with an
  // Error carrying `status` (0 when no answer came) and a Russian message.
  function api(path, method, body) {
    var init = {
      method: method || 'GET',
      headers: { 'Authorization': 'Bearer ' + token },
      cache: 'no-store',
      credentials: 'same-origin'
    };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    return fetch(path, init).then(function (resp) {
      return resp.text().then(function (text) {
        var data = null;
        try { data = JSON.parse(text); } catch (e) { data = null; }
        if (resp.status < 200 || resp.status > 299) {
          var msg = data && typeof data.error === 'string' && data.error !== '' ? data.error : 'HTTP ' + resp.status;
          var err = new Error(msg);
          err.status = resp.status;
          err.body = data;
          throw err;
        }
        return data;
      });
    }).catch(function (cause) {
      // The browser's own reasons (a refused connection, a reply cut short)
      // are English and say nothing to the user: all of them mean the service
      // is gone or went away mid-reply.
      if (cause && typeof cause.status === 'number') throw cause;
      var err = new Error(TEXT.noService);
      err.status = 0;
      throw err;
    });
  }

  function failText(err) {
    if (err && err.status === 501) return TEXT.unavailable;
    return TEXT.failPrefix + (err && err.message ? err.message : String(err));
  }

  // ---- page helpers ----

  function el(tag, cls, text) {
    var node = document.createElement(tag);
    if (cls) node.className = cls;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function badge(kind, text) {
    var b = el('span', 'badge ' + kind);
    b.appendChild(el('span', 'd'));
    b.appendChild(document.createTextNode(String(text)));
    return b;
  }

  // Replaces all children of the element with one text or one element.
  function put(id, value) {
    var node = typeof id === 'string' ? $(id) : id;
    if (!node) return;
    while (node.firstChild) node.removeChild(node.firstChild);
    if (value === null || value === undefined) return;
    if (typeof value === 'object' && value.nodeType) node.appendChild(value);
    else node.appendChild(document.createTextNode(String(value)));
  }

  function clear(id) { put(id, null); }

  function setDot(id, kind) {
    var node = $(id);
    if (node) node.className = 'st ' + kind;
  }

  function showQR(id, base64, alt) {
    var box = $(id);
    if (!box) return;
    box.className = 'qr';
    clear(box);
    var img = el('img');
    img.alt = alt;
    img.src = 'data:image/png;base64,' + base64;
    box.appendChild(img);
  }

  function emptyQR(id) {
    var box = $(id);
    if (!box) return;
    box.className = 'qr empty';
    put(box, '—');
  }

  // A list line: a title with a small second line on the left, something on the right.
  function row(title, small, right) {
    var r = el('div', 'row');
    var t = el('div', 't', title);
    if (small) t.appendChild(el('small', null, small));
    r.appendChild(t);
    var side = el('div', 'r');
    side.appendChild(right);
    r.appendChild(side);
    return r;
  }

  // Runs `work` (a function returning a promise) for a button: the button
  // shows that it is working and is disabled until the reply, and a second
  // press meanwhile does nothing. Resolves with the work's own result.
  function busyAction(btn, work) {
    if (btn.getAttribute('aria-busy') === 'true') return Promise.resolve(undefined);
    var wasDisabled = btn.disabled;
    btn.setAttribute('aria-busy', 'true');
    btn.classList.add('busy');
    btn.disabled = true;
    var finish = function () {
      btn.removeAttribute('aria-busy');
      btn.classList.remove('busy');
      btn.disabled = wasDisabled;
    };
    var run;
    try { run = Promise.resolve(work()); } catch (e) { run = Promise.reject(e); }
    return run.then(function (v) { finish(); return v; }, function (e) { finish(); throw e; });
  }

  // Shows on the button for a moment whether the copy went through; the
  // button's own label comes back afterwards.
  function signCopy(btn, ok) {
    if (!btn) return;
    if (btn.copyTimer) clearTimeout(btn.copyTimer);
    if (btn.copyLabel === undefined) btn.copyLabel = btn.textContent;
    btn.classList.remove('done', 'failed');
    btn.classList.add(ok ? 'done' : 'failed');
    btn.textContent = ok ? TEXT.copied : TEXT.copyFailed;
    btn.copyTimer = setTimeout(function () {
      btn.classList.remove('done', 'failed');
      btn.textContent = btn.copyLabel;
      btn.copyTimer = null;
    }, COPY_SIGN_MS);
  }

  function copyValue(name, btn) {
    var text = copyable[name];
    if (!text) return;
    if (!navigator.clipboard || !navigator.clipboard.writeText) {
      signCopy(btn, false);
      return;
    }
    navigator.clipboard.writeText(text).then(function () { signCopy(btn, true); }, function () {
      signCopy(btn, false);
    });
  }

  function textOrEmpty(v) { return typeof v === 'string' ? v : ''; }

  function footBase() {
    var text = $('foot-meta').textContent;
    var i = text.indexOf(' · ');
    return i >= 0 ? text.slice(0, i) : text;
  }

  function settle(promise) {
    return promise.then(function () {}, function () {});
  }

  // ---- navigation ----

  function wireNav() {
    var buttons = document.querySelectorAll('nav button');
    Array.prototype.forEach.call(buttons, function (btn) {
      btn.addEventListener('click', function () {
        Array.prototype.forEach.call(buttons, function (b) { b.classList.remove('active'); });
        btn.classList.add('active');
        Array.prototype.forEach.call(document.querySelectorAll('section.page'), function (p) {
          p.classList.remove('show');
        });
        var page = $(btn.getAttribute('data-p'));
        if (page) page.classList.add('show');
        // The network check runs a probe on the desktop: only when the user
        // comes to the page, not at every load.
        if (btn.getAttribute('data-p') === 'hotel' && !captiveChecked) checkCaptive();
      });
    });
  }

  // ---- status ----

  // How old the shown state is, as the service tells it ("age_seconds").
  function ageText(seconds) {
    if (typeof seconds !== 'number' || seconds < 0) return '';
    if (seconds < 2) return 'проверено только что';
    if (seconds < 60) return 'проверено ' + seconds + ' с назад';
    return 'проверено ' + Math.floor(seconds / 60) + ' мин назад';
  }

  // The age in small text on its own line after the element `afterId`.
  function showAge(afterId, id, seconds) {
    var node = $(id);
    if (!node) {
      var after = $(afterId);
      if (!after) return;
      node = el('p', 'notes');
      node.id = id;
      after.parentNode.insertBefore(node, after.nextSibling);
    }
    put(node, ageText(seconds));
  }

  function serverText(s) {
    if (!s.server) return TEXT.unknown;
    var text = s.server.ip + ':' + s.server.port;
    if (s.latency_ms !== null && s.latency_ms !== undefined) text += ' · ' + s.latency_ms + ' мс';
    return text;
  }

  function renderStatus(s) {
    lastStatus = s;
    var prot = s.protected === true;
    var lock = s.lock === true;
    var conn = s.connection ? s.connection.connected : null;
    if (conn === undefined) conn = null;
    var good = prot && lock;

    $('orb').className = prot ? 'orb' : 'orb off';
    $('state').className = prot ? 'state on' : 'state offc';
    put('state', prot ? TEXT.protectedOn : TEXT.protectedOff);
    put('desc', prot ? TEXT.descOn : TEXT.descOff);
    setDot('st-home', good ? 'ok' : 'warn');
    setDot('st-diag', good ? 'ok' : 'warn');

    put('t-server', serverText(s));
    put('t-lock', lock ? badge('ok', 'активен') : badge('warn', 'не действует'));
    put('t-conn', conn === true ? badge('ok', 'через ваш сервер')
      : conn === false ? badge('warn', 'не через ваш сервер') : badge('unk', TEXT.unknown));
    put('home-notes', (s.notes || []).join('; '));
    showAge('home-notes', 'home-age', s.age_seconds);

    put('s-state', conn === true ? badge('ok', 'на связи')
      : conn === false ? badge('warn', 'не подтверждён') : badge('unk', TEXT.unknown));
    put('s-addr', s.server ? s.server.ip + ':' + s.server.port : TEXT.unknown);
    put('s-lat', s.latency_ms !== null && s.latency_ms !== undefined ? s.latency_ms + ' мс' : 'не измерена');
    put('d-prot', prot ? badge('ok', 'да') : badge('warn', 'нет'));
    put('d-lock', lock ? badge('ok', 'да') : badge('warn', 'нет'));
    put('foot-meta', footBase() + (good ? TEXT.footOk : TEXT.footWarn));
  }

  function renderStatusFail(err) {
    var text = failText(err);
    $('state').className = 'state unkc';
    put('state', TEXT.stateUnknown);
    put('desc', text);
    setDot('st-home', 'unk');
    setDot('st-diag', 'unk');
    ['t-server', 't-lock', 't-conn', 's-state', 's-addr', 's-lat', 'd-prot', 'd-lock'].forEach(function (id) {
      put(id, badge('unk', text));
    });
    put('foot-meta', footBase() + TEXT.footUnknown);
    showAge('home-notes', 'home-age', null);
  }

  // `shown`: settles once the first answer is on the page; `done`: also
  // after the fresh state that replaces an old one.
  function loadStatus() {
    var shown = api('/api/v1/status').then(function (s) {
      renderStatus(s);
      return s;
    }, function (err) {
      renderStatusFail(err);
      return null;
    });
    var done = shown.then(function (s) {
      // Shown at once; the service is reading it again meanwhile. If the new
      // reading fails to come, what is shown stays, with its age.
      if (s && typeof s.age_seconds === 'number' && s.age_seconds >= FRESH_FOR_S) {
        return api('/api/v1/status?fresh=1').then(renderStatus, function () {});
      }
    });
    return { shown: shown, done: done };
  }

  function loadIP() {
    return api('/api/v1/ip').then(function (r) { put('d-ip', r && r.ip); }, function (err) {
      put('d-ip', badge('unk', failText(err)));
    });
  }

  // ---- key ----

  function renderKey(k) {
    copyable.key = textOrEmpty(k.happ_link);
    put('keytxt', k.happ_link);
    showQR('qr', k.qr_png_base64, 'QR-код ключа для Happ');
    clear('key-err');
  }

  function loadKey() {
    return api('/api/v1/key').then(renderKey, function (err) {
      copyable.key = '';
      put('keytxt', failText(err));
      clear('key-err');
    });
  }

  // ---- devices ----

  function deviceFailText(err) {
    var detail = err && err.message ? ' (' + err.message + ')' : '';
    switch (err && err.status) {
      case 501: return 'Добавить устройство отсюда пока нельзя: не настроен доступ к вашему серверу.';
      case 409: return 'Устройство уже добавляется — подождите минуту и посмотрите результат.';
      case 422: return 'Ваш сервер устроен так, что добавить устройство отсюда нельзя' + detail + '. Ничего не изменено.';
      case 502: return 'Сервер не смог добавить устройство' + detail + '. Прежние ключи работают как работали.';
      default: return 'Не удалось добавить устройство: ' + (err && err.message ? err.message : String(err));
    }
  }

  function renderDevice(d) {
    $('dev-card').hidden = false;
    var num = 'Устройство №' + d.index;
    if (d.profile_name) num += ' · профиль «' + d.profile_name + '»';
    put('dev-num', num + '.');
    copyable.sub = textOrEmpty(d.sub_url);
    copyable.happ = textOrEmpty(d.happ_link);
    put('dev-sub', d.sub_url || 'адрес подписки не получен');
    put('dev-happ', d.happ_link);
    // A card left from an earlier addition must not show that device's code.
    if (d.sub_qr_png_base64) showQR('dev-qr-sub', d.sub_qr_png_base64, 'QR-код адреса подписки для нового устройства');
    else emptyQR('dev-qr-sub');
    showQR('dev-qr-happ', d.qr_png_base64, 'QR-код happ-ссылки нового устройства');
    put('dev-msg', 'Готово: устройство №' + d.index + ' добавлено. Прежние ключи не тронуты.');
  }

  // Whether "Создать новый ключ" can work here; a service that does not say
  // leaves the button as it is.
  function loadDevices() {
    return api('/api/v1/devices').then(function (r) {
      if (r && r.available === false) {
        disableAction(['dev-add'], 'dev-why', r.reason || 'не настроено', r.next || 'обратитесь к оператору');
      }
    }, function () {});
  }

  function wireDevices() {
    var btn = $('dev-add');
    btn.addEventListener('click', function () {
      busyAction(btn, function () {
        put('dev-msg', 'Добавляю устройство на вашем сервере, это может занять до минуты…');
        return api('/api/v1/devices', 'POST', {}).then(renderDevice, function (err) {
          put('dev-msg', deviceFailText(err));
        });
      });
    });
    $('dev-cpy-sub').addEventListener('click', function () { copyValue('sub', $('dev-cpy-sub')); });
    $('dev-cpy-happ').addEventListener('click', function () { copyValue('happ', $('dev-cpy-happ')); });
  }

  // ---- self-test ----

  function checkBadge(level) {
    if (level === 'ok') return badge('ok', 'ок');
    if (level === 'warn') return badge('warn', 'внимание');
    return badge('bad', 'сбой');
  }

  function renderSelftest(st) {
    $('selftest-card').hidden = false;
    var body = $('selftest-body');
    clear(body);
    (st.checks || []).forEach(function (c) {
      body.appendChild(row(c.text, c.section, checkBadge(c.level)));
    });
    put('diag-note', 'Итог самопроверки: зелёных ' + st.greens + ', предупреждений ' + st.warns +
      ', сбоев ' + st.fails + '.');
  }

  function runSelftest() {
    return busyAction($('runtest'), function () {
      put('diag-note', 'Идёт проверка, это может занять до нескольких минут…');
      return Promise.all([
        api('/api/v1/selftest').then(renderSelftest, function (err) {
          put('diag-note', 'Самопроверка: ' + failText(err));
        }),
        settle(loadDiag(true))
      ]);
    });
  }

  // ---- diagnostics ----

  function verdictBadge(level) {
    switch (level) {
      case 'ok': return badge('ok', 'в порядке');
      case 'warn': return badge('warn', 'замечание');
      case 'bad': return badge('bad', 'утечка / сбой');
      default: return badge('unk', 'не проверено');
    }
  }

  function renderDiag(r) {
    var body = $('diag-body');
    clear(body);
    (r.verdicts || []).forEach(function (v) {
      var small = (v.detail || '') + (v.gate ? ' · ' + v.gate : '');
      body.appendChild(row(v.title, small, verdictBadge(v.level)));
    });
    put('diag-overall', verdictBadge(r.overall));
    put('diag-seen', r.note || TEXT.seenDefault);
  }

  // The addresses this browser would show a site through WebRTC, or null
  // when the browser has no WebRTC.
  function collectWebRTC() {
    var PC = window.RTCPeerConnection;
    if (typeof PC !== 'function') return Promise.resolve(null);
    return new Promise(function (resolve) {
      var pc = null;
      var candidates = [];
      var done = false;
      var timer = null;
      function finish() {
        if (done) return;
        done = true;
        clearTimeout(timer);
        try { pc.close(); } catch (e) { /* already closed */ }
        resolve({ candidates: candidates.slice(0, WEBRTC_MAX_CANDIDATES), stun: true });
      }
      try {
        pc = new PC({ iceServers: [{ urls: STUN_SERVER }] });
        pc.createDataChannel('brelt');
        pc.onicecandidate = function (ev) {
          if (done) return;
          if (!ev.candidate) { finish(); return; }
          if (ev.candidate.candidate) candidates.push(ev.candidate.candidate);
        };
        timer = setTimeout(finish, WEBRTC_GATHER_MS);
        pc.createOffer().then(function (offer) {
          return pc.setLocalDescription(offer);
        }).catch(finish);
      } catch (e) {
        done = true;
        clearTimeout(timer);
        if (pc) { try { pc.close(); } catch (e2) { /* nothing to close */ } }
        resolve(null);
      }
    });
  }

  // `fresh`: the user asked to check now, so readings the service kept from
  // before are not good enough.
  function loadDiag(fresh) {
    return collectWebRTC().then(function (report) {
      if (!report) return null;
      return api('/api/v1/diag/webrtc', 'POST', report).catch(function () { return null; });
    }, function () { return null; }).then(function () {
      return api(fresh ? '/api/v1/diag?fresh=1' : '/api/v1/diag');
    }).then(renderDiag, function (err) {
      put('diag-body', failText(err));
      put('diag-overall', badge('unk', 'не проверено'));
    });
  }

  // ---- exceptions ----

  var DIRECTION_TEXT = { 'direct': 'напрямую', 'through-protection': 'через защиту' };

  function excFailText(err) {
    if (err && err.status === 501) return 'Хранилище исключений на вашем сервере ещё не подключено.';
    return 'Не получилось: ' + (err && err.message ? err.message : String(err));
  }

  // One change of the list on the user's server; `btn` is the control that
  // asked for it and stays disabled, showing that it works, until the reply.
  function excCall(btn, method, path, body) {
    return busyAction(btn, function () {
      put('exc-msg', TEXT.excSaving);
      return api(path, method, body).then(function (view) {
        clear('exc-msg');
        renderExc(view);
        return true;
      }, function (err) {
        put('exc-msg', excFailText(err));
        return false;
      });
    });
  }

  function renderExc(v) {
    var entries = (v && v.entries) || [];
    var list = $('exc-list');
    clear(list);
    put('exc-sub', entries.length > 0
      ? 'Записей: ' + entries.length + '. Они видны и на телефоне.'
      : 'Пока пусто: действуют стандартные правила.');
    entries.forEach(function (e) {
      var dir = Object.prototype.hasOwnProperty.call(DIRECTION_TEXT, e.direction)
        ? DIRECTION_TEXT[e.direction] : e.direction;
      var remove = el('button', 'btn ghost small', 'Убрать');
      remove.type = 'button';
      remove.addEventListener('click', function () {
        excCall(remove, 'DELETE', '/api/v1/exceptions', { target: e.target });
      });
      list.appendChild(row(e.target, dir, remove));
    });
    var conflicts = (v && v.active && v.active.conflicts) || [];
    put('exc-conf', conflicts.map(function (c) { return c.target + ': ' + c.winner; }).join('. '));
  }

  // An action that cannot work on this desktop is shown disabled, with why
  // and what to do, before anyone clicks it.
  function disableAction(ids, whyId, reason, next) {
    ids.forEach(function (id) {
      var node = $(id);
      if (node) node.disabled = true;
    });
    put(whyId, 'Сейчас недоступно: ' + reason + '. Что сделать: ' + next + '.');
  }

  function loadExc() {
    return api('/api/v1/exceptions').then(renderExc, function (err) {
      if (err && err.status === 501) {
        put('exc-sub', 'Хранилище на вашем сервере ещё не подключено.');
        var dirs = Array.prototype.map.call($('exc-dir').querySelectorAll('button'), function (b) { return b; });
        dirs.forEach(function (b) { b.disabled = true; });
        disableAction(['exc-target', 'exc-add', 'exc-reset'], 'exc-why',
          'список исключений хранится на вашем сервере, а доступ к нему на этом компьютере не настроен',
          'попросите оператора подключить хранилище исключений (ключ ssh и настройки брельта)');
        return;
      }
      put('exc-sub', 'Не удалось загрузить: ' + (err && err.message ? err.message : String(err)));
    });
  }

  function disarmReset() {
    clearTimeout(resetTimer);
    resetTimer = null;
    var btn = $('exc-reset');
    btn.classList.remove('armed');
    put(btn, TEXT.resetLabel);
  }

  function wireExceptions() {
    var dirButtons = $('exc-dir').querySelectorAll('button');
    Array.prototype.forEach.call(dirButtons, function (btn) {
      btn.addEventListener('click', function () {
        excDirection = btn.getAttribute('data-dir');
        Array.prototype.forEach.call(dirButtons, function (b) { b.classList.remove('on'); });
        btn.classList.add('on');
      });
    });

    var input = $('exc-target');
    var add = $('exc-add');
    add.addEventListener('click', function () {
      if (add.getAttribute('aria-busy') === 'true') return;
      var target = input.value.trim();
      if (target === '') {
        put('exc-msg', 'Введите адрес сайта, IP-адрес или сеть.');
        return;
      }
      excCall(add, 'POST', '/api/v1/exceptions', { target: target, direction: excDirection }).then(function (ok) {
        if (ok) input.value = '';
      });
    });
    input.addEventListener('keydown', function (ev) {
      if (ev.key === 'Enter') $('exc-add').click();
    });

    var reset = $('exc-reset');
    reset.addEventListener('click', function () {
      if (reset.getAttribute('aria-busy') === 'true') return;
      if (resetTimer === null) {
        reset.classList.add('armed');
        put(reset, TEXT.resetArmed);
        resetTimer = setTimeout(disarmReset, RESET_ARM_MS);
        return;
      }
      disarmReset();
      excCall(reset, 'POST', '/api/v1/exceptions/reset', {});
    });
  }

  // ---- hotel Wi-Fi ----

  var captiveChecked = false;
  var CAPTIVE_VERDICT = {
    open: ['ok', 'открыта: входить никуда не нужно'],
    captive: ['warn', 'просит войти на своей странице'],
    unknown: ['unk', 'не удалось понять']
  };

  // "HH:MM" of an instant from the service, or '' when it does not parse.
  function clockText(instant) {
    var d = new Date(instant);
    if (!instant || isNaN(d.getTime())) return '';
    return d.toLocaleTimeString('ru-RU', { hour: '2-digit', minute: '2-digit' });
  }

  // Whether the full lock is in place, said at every turn of the page.
  function renderCaptiveLock(gapOpen, until) {
    if (gapOpen) {
      var at = clockText(until);
      put('cap-lock', badge('warn', 'открыта узкая щель для входа' + (at ? '; закроется сама в ' + at : '')));
    } else {
      put('cap-lock', badge('ok', 'полный: в интернет только через защиту'));
      clear('cap-allowed');
    }
    $('cap-close').hidden = !gapOpen;
  }

  function captiveHint(r) {
    var portal = r.portal ? '«' + r.portal + '»' : 'этой сети';
    if (r.gap_open === true) {
      return 'Войдите на странице ' + portal + ' в браузере. Потом нажмите «Проверить сеть»: брельт увидит, что сеть открыта, и сам вернёт полный замок.';
    }
    if (r.decision === 'captive') {
      return 'Страница входа: ' + portal + '. Кнопка ниже откроет в замке узкую щель только для неё и шлюза сети; остальное останется закрытым.';
    }
    if (r.decision === 'open') return 'Замок может оставаться полным: защита работает как обычно.';
    return 'Замок остаётся полным — так безопаснее. Подробность: ' + (r.reason || 'нет') + '.';
  }

  function renderCaptive(r) {
    captiveChecked = true;
    var v = CAPTIVE_VERDICT[r.decision] || ['unk', String(r.decision)];
    put('cap-verdict', badge(v[0], v[1]));
    put('cap-reason', captiveHint(r));
    renderCaptiveLock(r.gap_open === true, r.until);
    $('cap-open').disabled = r.decision !== 'captive';
    if (r.allowed && r.allowed.length) put('cap-allowed', 'Через щель пропускаются только: ' + r.allowed.join(', ') + '.');
  }

  // A refusal to open the gap is the lock doing its work: said plainly, with
  // the state of the lock that the reply reports.
  function captiveRefusalText(err) {
    var b = (err && err.body) || {};
    if (err && err.status === 501) {
      return 'На этом компьютере брельт не умеет открывать щель для входа. Замок остаётся полным; войти в сеть можно, ' +
        'временно выключив защиту в программе защиты.';
    }
    if (err && err.status === 409) {
      var why = b.reason || err.message;
      return (b.gap_open === true ? 'Новая щель не открыта, прежняя ещё открыта. ' : 'Щель не открыта, замок остаётся полным. ') +
        'Причина: ' + why + '.';
    }
    return 'Не получилось: ' + (err && err.message ? err.message : String(err)) + '.';
  }

  function checkCaptive() {
    return busyAction($('cap-check'), function () {
      put('cap-msg', 'Проверяю сеть…');
      return api('/api/v1/captive').then(function (r) {
        clear('cap-msg');
        renderCaptive(r);
      }, function (err) {
        put('cap-verdict', badge('unk', failText(err)));
        put('cap-msg', '');
      });
    });
  }

  function wireCaptive() {
    $('cap-check').addEventListener('click', function () { checkCaptive(); });
    var open = $('cap-open');
    open.addEventListener('click', function () {
      busyAction(open, function () {
        put('cap-msg', 'Открываю щель для страницы входа…');
        return api('/api/v1/captive/open', 'POST', {}).then(function (r) {
          renderCaptive(r);
          var at = clockText(r.until);
          put('cap-msg', 'Щель открыта' + (at ? ' до ' + at : '') +
            '. Откройте в браузере любой сайт по http:// — сеть покажет свою страницу входа.');
        }, function (err) {
          var b = err.body || {};
          if (typeof b.gap_open === 'boolean') renderCaptiveLock(b.gap_open, b.until);
          put('cap-msg', captiveRefusalText(err));
        });
      });
    });
    var close = $('cap-close');
    close.addEventListener('click', function () {
      busyAction(close, function () {
        return api('/api/v1/captive/close', 'POST', {}).then(function (r) {
          renderCaptiveLock(r.gap_open === true, r.until);
          put('cap-msg', r.gap_open === true ? 'Щель ещё открыта.' : 'Щель закрыта: полный замок на месте.');
        }, function (err) {
          var b = err.body || {};
          if (typeof b.gap_open === 'boolean') renderCaptiveLock(b.gap_open, b.until);
          put('cap-msg', 'Закрыть щель не получилось: ' + (err && err.message ? err.message : String(err)) +
            '. Щель закроется сама не позже указанного времени.');
        });
      });
    });
  }

  // ---- start ----

  function init() {
    token = readToken();
    wireNav();
    $('cpy').addEventListener('click', function () { copyValue('key', $('cpy')); });
    $('runtest').addEventListener('click', function () {
      runSelftest();
    });
    wireDevices();
    wireExceptions();
    wireCaptive();
    // The state is what the window shows first: it is asked for first, and
    // the WebRTC check, which holds the page's thread for a moment, waits
    // until the state is on the page.
    var status = loadStatus();
    return Promise.all([
      settle(status.done),
      settle(loadDevices()),
      settle(loadIP()),
      settle(loadKey()),
      settle(loadExc()),
      status.shown.then(function () { return settle(loadDiag()); })
    ]).then(function () {});
  }

  window.BreltApp = { init: init };
  window.BreltReady = init();
})();
