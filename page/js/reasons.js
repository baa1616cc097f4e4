// What came of confirmed entries and why something could not be done, in
// plain words: the back end's reasons ("rename(/a/b/src): Operation not
// permitted", "…: changed since it was listed", "…: no Trash on that disk
// (…); nothing was moved") told as a person would, with the system's own
// text kept for whoever wants it. No DOM here (page/tests/logic.test.js loads
// it in node).
quillmereModule('quillmereReasons', ['quillmereWording'], function (W) {
  'use strict';

  function quoted(path) {
    return `“${W.folderDisplayName(path)}”`;
  }

  // What the system's error texts (as Linux and macOS word them) mean for
  // the entry `name` (quoted).
  const SYSTEM_ERRORS = [
    [['Operation not permitted', 'Permission denied'], (name) => `You have no permission to change ${name}`],
    [['Read-only file system'], (name) => `${name} is on a disk that can only be read`],
    [['Device or resource busy', 'Resource busy', 'Text file busy'], (name) => `${name} is in use`],
    [['No space left on device'], (name) => `The disk that holds ${name} is full`],
    [['Disk quota exceeded', 'Disc quota exceeded'], () => 'Your share of the disk is used up'],
    [['No such file or directory'], (name) => `${name} is no longer there`],
    [['Directory not empty'], (name) => `Something was put into ${name} meanwhile`],
    [['Invalid cross-device link', 'Cross-device link'], (name) => `${name} is on another disk`],
    [['File name too long'], (name) => `The name of ${name} is too long`],
    [['Input/output error'], (name) => `The disk could not read or write ${name}`],
    [['Too many levels of symbolic links', 'Is a symbolic link'],
      (name) => `${name} is a link now, and Quillmere never goes through links`],
    [['Not a directory'], (name) => `${name} is no longer a folder`],
    [['Is a directory'], (name) => `${name} is a folder now`],
    [['Too many open files', 'Too many open files in system'], () => 'Too many files are open at once'],
    [['Stale file handle', 'Stale NFS file handle'], (name) => `The network disk that holds ${name} lost track of it`],
    [['Connection timed out', 'Operation timed out'], (name) => `The disk that holds ${name} did not answer in time`],
    [['Cannot allocate memory'], () => 'There was not enough memory'],
  ];

  // The back end's own sentences: a pattern, and the plain words for its match.
  const SENTENCES = [
    [/^(.*): changed since it was listed$/s, (m) => `${quoted(m[1])} changed since it was listed`, false],
    [/^changed since it was listed$/, () => 'It changed since it was listed', false],
    [/^it was already gone$/, () => 'It was already gone', false],
    [/^(.*): no Trash on that disk \(.*\); nothing was moved$/s,
      (m) => `${quoted(m[1])} is on a disk without a Trash that Quillmere can use, so nothing was moved`, true],
    [/^(.*): no longer a folder \(a link or a file stands there\)/s,
      (m) => `The folder ${quoted(m[1])} on the way was replaced by a link or a file, so nothing was changed`, true],
    [/^(.*): on another file system than the watched folder; not removed$/s,
      (m) => `${quoted(m[1])} is on another disk than the watched folder, so it was left alone`, true],
    [/^(.*: )?not an entry inside the watched folder/s, () => 'It is not inside the watched folder', true],
    [/^something now stands at (.*); nothing was put back$/s,
      (m) => `Something now stands in its place, at ${m[1]}`, true],
    [/^the folder that held (.*) is gone; nothing was put back$/s,
      (m) => `The folder it was in is gone (${m[1].slice(0, m[1].lastIndexOf('/')) || '/'})`, true],
    [/^(.*): no longer in the Trash; nothing was put back$/s, () => 'It is no longer in the Trash', true],
    [/^the item moved to the Trash from .* is no longer there \(another item stands in its place\)/s,
      () => 'It is no longer in the Trash: another item stands in its place there', true],
  ];

  const SYSTEM_TEXT = /^([A-Za-z_]+)\((.*)\): (.+)$/s;

  // The plain words for the back end's `reason`: {text: one sentence
  // without its full stop, system: the back end's own text when the plain
  // words leave some of it out (else ''), cause: the same for every reason
  // of one kind}.
  function explain(reason) {
    const raw = typeof reason === 'string' ? reason.trim() : '';
    if (!raw) return {text: 'Quillmere could not say why', system: '', cause: 'unknown'};
    const system = SYSTEM_TEXT.exec(raw);
    if (system) {
      const [, , path, error] = system;
      const known = SYSTEM_ERRORS.find(([texts]) => texts.includes(error));
      const plain = known ? known[1](quoted(path)) : `Quillmere could not change ${quoted(path)}`;
      return {text: `${plain} (${error})`, system: raw, cause: known ? known[0][0] : error};
    }
    for (const [pattern, words, keep] of SENTENCES) {
      const m = pattern.exec(raw);
      if (m) return {text: words(m), system: keep ? raw : '', cause: pattern.source};
    }
    const error = SYSTEM_ERRORS.find(([texts]) => texts.includes(raw));
    if (error) return {text: `${error[1]('it')} (${raw})`.replace(/^it /, 'It '), system: '', cause: error[0][0]};
    return {text: raw.charAt(0).toUpperCase() + raw.slice(1).replace(/\.$/, ''), system: '', cause: raw};
  }

  // The causes of failed outcomes ({reason}) in a few sentences: {text,
  // kinds}. Each kind of cause is told once, the most frequent first, with
  // how many more entries it stopped; past `shown` kinds the rest are counted.
  function describeCauses(failures, shown = 3) {
    const kinds = new Map();
    for (const f of failures) {
      const e = explain(f.reason);
      const kind = kinds.get(e.cause);
      if (kind) {
        kind.count += 1;
      } else {
        kinds.set(e.cause, {text: e.text, count: 1});
      }
    }
    const sorted = [...kinds.values()].sort((a, b) => b.count - a.count);
    const told = sorted.slice(0, shown).map((k) => `${k.text}${k.count > 1 ? `, and ${k.count - 1} more like it` : ''}.`);
    const rest = sorted.length - told.length;
    if (rest) told.push(`${rest} other ${rest === 1 ? 'reason is' : 'reasons are'} beside their entries.`);
    return {text: told.join(' '), kinds: sorted.length};
  }

  // What confirmed deletions came to, in a few words; `mode` "trash" when
  // the entries were to go to the Trash.
  function describeOutcomes(outcomes, mode = 'delete') {
    const count = (o) => outcomes.filter((x) => x.outcome === o).length;
    const deleted = count('deleted');
    const trashed = count('trashed');
    const gone = count('gone');
    const changed = count('changed');
    const failed = count('failed');
    const parts = [];
    if (trashed) parts.push(`${W.plural(trashed, 'entry', 'entries')} moved to the Trash.`);
    if (deleted) parts.push(`${W.plural(deleted, 'entry', 'entries')} deleted.`);
    if (gone) parts.push(`${W.plural(gone, 'entry was', 'entries were')} already gone.`);
    if (changed) {
      parts.push(`${W.plural(changed, 'entry has', 'entries have')} changed since ` +
                 `${changed === 1 ? 'it was' : 'they were'} listed and ${changed === 1 ? 'was' : 'were'} left alone.`);
    }
    if (failed) {
      const causes = describeCauses(outcomes.filter((x) => x.outcome === 'failed'));
      parts.push(`${W.plural(failed, 'entry', 'entries')} could not be ` +
                 `${mode === 'trash' ? 'moved to the Trash' : 'deleted'}. ${causes.text} ` +
                 `Fix ${causes.kinds === 1 ? 'that' : 'these causes'}, then press Retry.`);
    }
    return parts.join(' ');
  }

  return {explain, describeCauses, describeOutcomes};
});
