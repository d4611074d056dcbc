'use strict';

// Pure helpers of the request view's live list, filter and replay form; the controller wires
// them to the page.

// entryKey tells entries apart: ids repeat when visitors bring their own.
function entryKey(entry) {
  return entry.id + '|' + entry.create_time;
}

// appendEntry adds an entry unless the list has it already (a replay's answer and its live
// event both bring it); it gives true when it added.
function appendEntry(list, entry) {
  var key = entryKey(entry);
  for (var i = list.length - 1; i >= 0; i--) {
    if (entryKey(list[i]) === key) return false;
  }
  list.push(entry);
  return true;
}

// matchesFilter: every word of the filter must name the method, begin the status code, or
// occur in the path (letter case aside).
function matchesFilter(entry, text) {
  var words = (text || '').toLowerCase().split(/\s+/).filter(function (w) { return w !== ''; });
  var req = entry.request || {};
  var method = (req.method || '').toLowerCase();
  var path = (req.path || '').toLowerCase();
  var status = String((entry.response || {}).status_code);
  return words.every(function (w) {
    return method === w || (/^\d+$/.test(w) && status.indexOf(w) === 0) || path.indexOf(w) >= 0;
  });
}

// headersText writes a header map as "Name: value" lines, one per value.
function headersText(headers) {
  var lines = [];
  Object.keys(headers || {}).sort().forEach(function (name) {
    (headers[name] || []).forEach(function (v) { lines.push(name + ': ' + v); });
  });
  return lines.join('\n');
}

// parseHeadersText reads "Name: value" lines back; {error} names the first line without a colon.
function parseHeadersText(text) {
  var headers = {};
  var lines = text.split('\n');
  for (var i = 0; i < lines.length; i++) {
    var line = lines[i].replace(/\r$/, '');
    if (line.trim() === '') continue;
    var colon = line.indexOf(':');
    if (colon <= 0) return {error: 'Строка ' + (i + 1) + ' заголовков: нужно «Имя: значение»'};
    var name = line.slice(0, colon).trim();
    (headers[name] = headers[name] || []).push(line.slice(colon + 1).trim());
  }
  return {headers: headers};
}

// replayForm gives the edit form's starting values for an entry.
function replayForm(entry) {
  var req = entry.request || {};
  return {
    method: req.method || '',
    path: req.path || '',
    query: req.query || '',
    headers: headersText(req.headers),
    body: req.body || ''
  };
}

// replayChanges gives the changes to send: only the fields the form changed, so that a body
// the history did not keep is sent again only when the user wrote a new one.
function replayChanges(entry, form) {
  var start = replayForm(entry);
  var changes = {};
  ['method', 'path', 'query', 'body'].forEach(function (k) {
    if (form[k] !== start[k]) changes[k] = form[k];
  });
  if (form.headers !== start.headers) {
    var parsed = parseHeadersText(form.headers);
    if (parsed.error) return {error: parsed.error};
    changes.headers = parsed.headers;
  }
  return {changes: changes};
}
