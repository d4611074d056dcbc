'use strict';

// How a recorded body reads at a glance: JSON pretty-printed, form fields as a table, other
// text as it is, anything else as a hex dump. Plain functions, so that a page test can call
// them; the views only interpolate their results, which escapes every visitor byte.

var HEX_DUMP_MAX_BYTES = 64 * 1024;  // a longer dump is cut: the page stays responsive
var SKIPPED = '<skipped>';

function headerValue(headers, name) {
  var want = name.toLowerCase();
  var found = '';
  angular.forEach(headers || {}, function (values, key) {
    if (!found && key.toLowerCase() === want && values && values.length) found = values[0];
  });
  return found;
}

function mediaType(contentType) {
  return (contentType || '').split(';')[0].trim().toLowerCase();
}

function isJSONType(type) {
  return type === 'application/json' || /\+json$/.test(type);
}

// Text that holds replacement characters or control bytes may be binary turned into text by
// the JSON form; the raw bytes decide.
function looksBinary(text) {
  return /[\ufffd\u0000-\u0008\u000b\u000e-\u001f\u007f]/.test(text);
}

function decodeFormPart(part) {
  try {
    return decodeURIComponent(part.replace(/\+/g, ' '));
  } catch (e) {
    return part;
  }
}

// formFields reads "a=1&b=x+y" into [{name, value}] in order; a field without "=" has an empty value.
function formFields(text) {
  return text.split('&').filter(function (p) { return p !== ''; }).map(function (p) {
    var eq = p.indexOf('=');
    if (eq < 0) return {name: decodeFormPart(p), value: ''};
    return {name: decodeFormPart(p.slice(0, eq)), value: decodeFormPart(p.slice(eq + 1))};
  });
}

function hex2(n) {
  return (n < 16 ? '0' : '') + n.toString(16);
}

// hexDump writes 16 bytes a line: offset, bytes in hex, then the printable ones.
function hexDump(bytes) {
  var lines = [];
  var end = Math.min(bytes.length, HEX_DUMP_MAX_BYTES);
  for (var off = 0; off < end; off += 16) {
    var hex = '';
    var text = '';
    for (var i = 0; i < 16; i++) {
      if (i === 8) hex += ' ';
      if (off + i < end) {
        var b = bytes[off + i];
        hex += hex2(b) + ' ';
        text += b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.';
      } else {
        hex += '   ';
      }
    }
    lines.push(('0000000' + off.toString(16)).slice(-8) + '  ' + hex + ' |' + text + '|');
  }
  return lines.join('\n');
}

// describeText gives the view of a body known to be text.
function describeText(text, contentType) {
  if (text === '') return {kind: 'empty'};
  var type = mediaType(contentType);
  if (type === 'application/x-www-form-urlencoded') return {kind: 'form', fields: formFields(text)};
  var trimmed = text.trim();
  if (isJSONType(type) || /^[\[{]/.test(trimmed)) {
    try {
      return {kind: 'json', text: JSON.stringify(JSON.parse(text), null, 2)};
    } catch (e) {
      // Not JSON after all: shown as it came.
    }
  }
  return {kind: 'text', text: text};
}

// describeBody gives the view of a body from its JSON text; "raw" means the bytes must be
// fetched to tell text from binary (see describeBytes).
function describeBody(text, contentType) {
  if (text === SKIPPED) return {kind: 'text', text: text};
  if (looksBinary(text)) return {kind: 'raw'};
  return describeText(text, contentType);
}

function describeBytes(bytes, contentType) {
  var text = null;
  try {
    text = new TextDecoder('utf-8', {fatal: true}).decode(bytes);
  } catch (e) {
    text = null;
  }
  if (text !== null && !looksBinary(text)) return describeText(text, contentType);
  return {kind: 'binary', size: bytes.length, hex: hexDump(bytes), cut: bytes.length > HEX_DUMP_MAX_BYTES};
}

// threeDigits writes about three significant digits without trailing zeros: 850, 12.3, 1.5.
function threeDigits(v) {
  var s = v.toFixed(v < 10 ? 2 : v < 100 ? 1 : 0);
  return s.indexOf('.') < 0 ? s : s.replace(/0+$/, '').replace(/\.$/, '');
}

// formatDuration writes nanoseconds as "850 мкс", "12.3 мс" or "1.5 с".
function formatDuration(ns) {
  if (typeof ns !== 'number' || !isFinite(ns) || ns < 0) return '–';
  if (ns < 1e6) return threeDigits(ns / 1e3) + ' мкс';
  if (ns < 1e9) return threeDigits(ns / 1e6) + ' мс';
  return threeDigits(ns / 1e9) + ' с';
}
