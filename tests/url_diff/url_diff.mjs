// Compares the program's URL parser (the tool given as first argument) with whatwg-url, the
// reference implementation of the URL Standard, found in the node_modules folder given as
// second argument. Inputs: the Standard's own examples plus generated ones (fixed seed).
// Both must fail on the same inputs; where both succeed, the written forms must be equal.
//
//   node url_diff.mjs <url tool> <web/node_modules>

import { spawnSync } from "node:child_process";
import { createRequire } from "node:module";
import path from "node:path";

const [tool, nodeModules] = process.argv.slice(2);
if (!tool || !nodeModules) {
  console.error("usage: node url_diff.mjs <url tool> <node_modules>");
  process.exit(2);
}
const whatwg = createRequire(path.resolve(nodeModules, "..", "package.json"))("whatwg-url");

const examples = [
  "https:example.org",
  "https://////example.com///",
  "https://example.com/././foo",
  "hello:world",
  "file:///C|/demo",
  "file://loc%61lhost/",
  "https://user:password@example.org/",
  "https://example.org/foo bar",
  "https://EXAMPLE.com/../x",
  "https://ex ample.org/",
  "example",
  "https://example.com:demo",
  "http://[www.example.com]/",
  "https://example.org//",
  "https://example.com/[]?[]#[]",
  "https://example/%?%#%",
  "https://example/%25?%25#%25",
  "https://EXAMPLE.COM/",
  "https://example%2Ecom/",
  "https://faß.example/",
  "https://0/",
  "https://%30/",
  "https://0x/",
  "https://0xffffffff/",
  "https://[0:0::1]/",
  "https://[0:0::1%5D/",
  "https://[0:0::%31]/",
  "https://09/",
  "https://example.255/",
  "https://example^example/",
  "https://[2001:db8:0:0:1:0:0:1]/",
  "https://[2001:db8::1:0:0:1]/",
  "https://[0:0:0:0:0:0:0:0]/",
  "https://[::ffff:192.0.2.1]/",
  "https://0x7f.1/",
  "https://0300.0250.0.1/",
  "https://3232235521/",
  "https://192.168.1/",
  "https://1.2.3.4.5/",
  "https://256.0.0.1/",
  "https://example.com:443/",
  "http://example.com:80/",
  "http://example.com:65536/",
  "http://example.com:/",
  "http://user@/",
  "http://:80/",
  "http:/example.com/",
  "http:\\\\example.com\\a\\..\\b",
  "  https://example.com/  ",
  "ht\ttp://exa\nmple.com/\r",
  "https://example.com/%2e%2E/a/./%2e/b/..",
  "https://example.com/a?b c'd\"#e f`g",
  "non-spec:/.//p",
  "web+demo:/.//not-a-host/",
  "web+demo:/path/..//not-a-host/",
  "mailto:someone@example.com",
  "data:text/plain,hello world ?x",
  "javascript:alert(1)",
  "https://☃.net/",
  "https://xn--n3h.net/",
  "https://münchen.de/",
  "https://例え.テスト/",
  "https://ﬁ.example/",
  "https://a\u00ADb.example/",
  "https://%C2%AD/",
  "https://example.com./",
  "https://a..b/",
  "https://xn--/",
  "https://xn--abc-/",
];

// A small deterministic generator (mulberry32).
let seed = 20240611;
function random() {
  seed = (seed + 0x6d2b79f5) | 0;
  let t = seed;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const int = (n) => Math.floor(random() * n);
const pick = (list) => list[int(list.length)];
const chance = (p) => random() < p;
const repeat = (n, make) => Array.from({ length: n }, make).join("");

// Code points that ICU 72 (Unicode 15.0) and whatwg-url's UTS #46 tables agree on.
const unicode = [
  "é", "ü", "ñ", "ø", "ß", "İ", "ſ", "Å", "ﬁ", "ς", "Σ", "α", "д", "Ж", "中", "文", "日本", "한",
  "م", "ا", "٣", "א", "ב", "क", "\u094D", "\u200D", "\u200C", "\u00AD", "\u034F", "Ａ", "．", "。",
  "％", "／", "\u0301", "💩", "☃", "①", "²", "ⅷ", "\uFFFD", "\uE000", "\u0378", "\u00A0", "\uFEFF",
];
const bmp = unicode.filter((s) => [...s].every((c) => c.codePointAt(0) < 0x10000));
const labelChars = "abcdefghijklmnopqrstuvwxyzABCXYZ0123456789-_";
const asciiLabels = ["xn--", "xn--fa-hia", "xn--abc-", "XN--FA-HIA", "xn--ls8h", "xn--zca", "xn--a", "xn--n3h",
  "xn--xn--a-fsa", "localhost", "example", "com", "www", "a", "-x-", "ab--cd"];
const encodedBytes = ["%C3%A9", "%E2%80%8D", "%FF", "%C3", "%2e", "%2E", "%41", "%25", "%zz", "%", "%00", "%20"];
const oddHostChars = [" ", "<", ">", "^", "|", "%", "*", "'", "\"", "`", "{", "}", "~", "!", "$", "&", "(", ")",
  "+", ",", ";", "=", "\u0000", "\u001F", "\u007F", "[", "]"];

function label() {
  switch (int(6)) {
    case 0: return pick(asciiLabels);
    case 1: return repeat(1 + int(3), () => pick(unicode)) + (chance(0.5) ? repeat(int(4), () => pick(labelChars)) : "");
    case 2: return repeat(1 + int(3), () => pick(encodedBytes));
    case 3: return repeat(1 + int(6), () => pick(labelChars)) + pick(oddHostChars);
    case 4: return ipv4Part();
    default: return repeat(1 + int(10), () => pick(labelChars));
  }
}

function ipv4Part() {
  switch (int(7)) {
    case 0: return `0x${int(0x1ff).toString(16)}`;
    case 1: return `0${int(0o777).toString(8)}`;
    case 2: return pick(["0x", "0X", "08", "09", "0x1g", "00", "", "4294967295", "4294967296", "99999999999999"]);
    case 3: return `0x${(2 ** 32 - 1 - int(3)).toString(16)}`;
    default: return String(int(300));
  }
}

function ipv4() {
  const parts = Array.from({ length: 1 + int(5) }, ipv4Part);
  return parts.join(".") + (chance(0.15) ? "." : "");
}

function ipv6() {
  const pieces = Array.from({ length: int(10) }, () =>
    chance(0.2) ? "0" : int(0x1ffff).toString(16).slice(0, 1 + int(5)));
  if (pieces.length && chance(0.6)) pieces.splice(int(pieces.length + 1), 0, "");
  let text = pieces.join(":");
  if (chance(0.15)) text = `::${text}`;
  if (chance(0.25)) text += (text && !text.endsWith(":") ? ":" : "") +
    pick(["1.2.3.4", "127.0.0.1", "1.2.3", "01.2.3.4", "256.1.1.1", "1.2.3.4.5", "1..2.3", "0.0.0.0"]);
  if (chance(0.1)) text += pick(["%31", "g", " ", ":", "]"]);
  return chance(0.05) ? `[${text}` : `[${text}]`;
}

function host() {
  const r = random();
  if (r < 0.2) return ipv4();
  if (r < 0.35) return ipv6();
  if (r < 0.4) return pick(["", " ", "%", "[", "]", ".", ".."]);
  const labels = Array.from({ length: 1 + int(3) }, label);
  return labels.join(pick([".", ".", ".", "。", "．"])) + (chance(0.1) ? "." : "");
}

function userinfo() {
  return pick(["user", "us er", "u:p", "u:p:q", "a@b", "%40", ":", "ü:ö", "", "p%3Ass", "x/y", "[]|;="]) + "@";
}

function port() {
  return ":" + pick(["", "0", "80", "443", "21", "8080", "65535", "65536", "99999999999", "00080", "8a", " 80",
    "0000000000000000000000443"]);
}

const pathPieces = [".", "..", "%2e", "%2E.", ".%2e", "%2e%2e", "a", "b c", "ü", "{}", "`", "^", "|", "%", "%zz",
  "\"", "'", "<>", "C:", "c|", "x?y", "~", "é", "\u0000", "\u007F", "💩"];
function pathPart() {
  return Array.from({ length: int(5) }, () => pick(pathPieces)).map((s) => pick(["/", "/", "\\"]) + s).join("") +
    (chance(0.3) ? "/" : "");
}

const textChars = ["a", " ", "'", "\"", "<", ">", "`", "{", "}", "%", "%41", "?", "#", "ü", "&", "=", "+",
  "\u0000", "\u001F", "\u007F", "\\", "|", "^", "💩"];
const text = () => repeat(int(6), () => pick(textChars));

const schemes = ["http", "https", "HTTP", "HtTpS", "http", "https", "https", "ftp", "ws", "wss", "file", "mailto",
  "foo", "web+demo", "a1+.-", "1http", "h ttp", "", "javascript", "data"];
const separators = ["//", "//", "//", "//", "", "/", "\\\\", "///", "/\\", "\\/"];

function generated() {
  let url;
  if (chance(0.08)) {
    // whatwg-url mangles astral code points in userinfo (it indexes UTF-16 units there), so
    // these strings, which may have '@' anywhere, keep to the Basic Multilingual Plane.
    url = "http://" + repeat(1 + int(25), () => pick([...labelChars.slice(0, 6), ...oddHostChars, ...bmp, ".",
      ":", "/", "?", "#", "\\", "[", "]", "@"]));
  } else {
    url = pick(schemes) + ":" + pick(separators) + (chance(0.15) ? userinfo() : "") + host() +
      (chance(0.25) ? port() : "") + pathPart() + (chance(0.3) ? "?" + text() : "") + (chance(0.2) ? "#" + text() : "");
  }
  if (chance(0.2)) {
    // At a code point boundary, so no lone surrogates.
    const cps = [...url];
    cps.splice(int(cps.length + 1), 0, pick(["\t", "\n", "\r", "\r\n"]));
    url = cps.join("");
  }
  if (chance(0.1)) url = pick([" ", "\u0000", "\u001F", "\t", "  "]) + url + pick(["", " ", "\u0001", "\n"]);
  return url;
}

const inputs = [...examples, ...Array.from({ length: 4000 }, generated)];

const run = spawnSync(tool, { input: inputs.map((s) => JSON.stringify(s)).join("\n") + "\n", maxBuffer: 1 << 28 });
if (run.status !== 0) {
  console.error(`url_diff: ${tool} exited with ${run.status ?? run.signal}\n${run.stderr}`);
  process.exit(1);
}
const ours = run.stdout.toString("utf8").trimEnd().split("\n").map((line) => JSON.parse(line));
if (ours.length !== inputs.length) {
  console.error(`url_diff: ${inputs.length} inputs but ${ours.length} answers`);
  process.exit(1);
}

const mismatches = [];
let succeeded = 0;
inputs.forEach((input, i) => {
  const record = whatwg.parseURL(input);
  const reference = record === null ? null : whatwg.serializeURL(record);
  const mine = ours[i];
  const same = reference === null ? mine.failure !== undefined : mine.href === reference;
  if (reference !== null) ++succeeded;
  if (!same) mismatches.push({ input, reference: reference ?? "failure", ours: mine.href ?? `failure: ${mine.failure}` });
});

for (const m of mismatches.slice(0, 25)) console.log(JSON.stringify(m));
console.log(`url_diff: ${inputs.length} inputs (${succeeded} valid), ${mismatches.length} differ from whatwg-url`);
process.exit(mismatches.length === 0 ? 0 : 1);
