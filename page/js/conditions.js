// A rule's conditions on the entry itself, beside its name pattern and age:
// a minimum size ("larger than 500 MB", decimal units) and what it applies
// to (files and folders, files only, folders only). Their editor fields,
// their validation, the words for them, and why a stored value cannot be
// read (such a rule selects nothing until it is mended).
quillmereModule('quillmereConditions', [], () => {
  'use strict';

  const SIZE_UNITS = ['kB', 'MB', 'GB'];
  const UNIT_BYTES = {B: 1, kB: 1e3, MB: 1e6, GB: 1e9};
  const KINDS = [
    {value: 'both', label: 'files and folders'},
    {value: 'files', label: 'files only'},
    {value: 'folders', label: 'folders only'},
  ];
  const MAX_BYTES = 2 ** 63;

  // The editor's fields for `rule` (null for a new rule).
  function editorValues(rule) {
    const has = rule && rule.sizeValue !== undefined && rule.sizeValue !== null;
    return {
      sizeValue: has ? String(rule.sizeValue) : '',
      sizeUnit: has && SIZE_UNITS.includes(rule.sizeUnit) ? rule.sizeUnit : 'MB',
      appliesTo: rule && KINDS.some((k) => k.value === rule.appliesTo) ? rule.appliesTo : 'both',
    };
  }

  // The fields as typed: {sizeValue (text), sizeUnit, appliesTo}. Returns
  // {members, errors}: the rule's members ({} for none) when valid, else
  // the errors by field.
  function validate(draft) {
    const errors = {};
    const members = {};
    const text = String(draft.sizeValue === undefined || draft.sizeValue === null ?
                            '' : draft.sizeValue).trim();
    if (text !== '') {
      const unit = SIZE_UNITS.includes(draft.sizeUnit) ? draft.sizeUnit : null;
      if (!/^(\d+(\.\d*)?|\.\d+)$/.test(text)) {
        errors.sizeValue = 'Enter a size of 0 or more, or leave it empty for any size.';
      } else if (!unit) {
        errors.sizeUnit = 'Choose kB, MB or GB.';
      } else if (!(Number(text) * UNIT_BYTES[unit] <= MAX_BYTES)) {
        errors.sizeValue = 'That size is too large.';
      } else {
        members.sizeValue = Number(text);
        members.sizeUnit = unit;
      }
    }
    const kind = draft.appliesTo === undefined ? 'both' : draft.appliesTo;
    if (!KINDS.some((k) => k.value === kind)) {
      errors.appliesTo = 'Choose files and folders, files only or folders only.';
    } else if (kind !== 'both') {
      members.appliesTo = kind;
    }
    return {members, errors};
  }

  // Writes the valid `members` into the stored rule, removing what is gone.
  function apply(stored, members) {
    for (const name of ['sizeValue', 'sizeUnit', 'appliesTo']) {
      if (name in members) {
        stored[name] = members[name];
      } else {
        delete stored[name];
      }
    }
  }

  // Why a stored rule's size or kind cannot be read (the rule then selects
  // nothing), naming the member; null when they can.
  function problem(rule) {
    if (rule === null || typeof rule !== 'object') return null;
    const value = rule.sizeValue;
    if (value !== undefined && value !== null) {
      if (typeof value !== 'number' || !Number.isFinite(value)) return 'its size is not a number';
      if (value < 0) return 'its size is negative';
      const unit = rule.sizeUnit === undefined ? 'B' : rule.sizeUnit;
      if (!(unit in UNIT_BYTES)) return `its size unit “${String(unit)}” is not kB, MB or GB`;
      if (Math.ceil(value * UNIT_BYTES[unit]) > MAX_BYTES) return 'its size is too large';
    }
    const kind = rule.appliesTo;
    if (kind !== undefined && kind !== null && !KINDS.some((k) => k.value === kind)) {
      return `what it applies to (“${String(kind)}”) is not files, folders or both`;
    }
    return null;
  }

  function formatNumber(n) {
    return String(Math.round(n * 1000) / 1000);
  }

  // The words for the conditions in a rule's summary: ["Larger than 500 MB",
  // "Files only"], or [] for none.
  function describe(rule) {
    const parts = [];
    if (problem(rule)) return parts;
    if (typeof rule.sizeValue === 'number') {
      const unit = rule.sizeUnit === undefined ? 'bytes' : rule.sizeUnit;
      parts.push(`Larger than ${formatNumber(rule.sizeValue)} ${unit}`);
    }
    if (rule.appliesTo === 'files') parts.push('Files only');
    if (rule.appliesTo === 'folders') parts.push('Folders only');
    return parts;
  }

  // A preview's records as its table shows them: the entries a folder leaves
  // alone only when `showLeftAlone`, and a download still being written with
  // the status that says so.
  function shownPreview(records, showLeftAlone) {
    return records.filter((r) => showLeftAlone || r.held !== 'leftAlone')
        .map((r) => (r.held === 'downloading' ? Object.assign({}, r, {status: 'downloading'}) : r));
  }

  // How many entries of a preview each place left alone holds: a Map from
  // each of `patterns` to its count.
  function leftAloneCounts(records, patterns) {
    const counts = new Map(patterns.map((p) => [p, 0]));
    for (const r of records) {
      if (r.held === 'leftAlone' && counts.has(r.pattern)) counts.set(r.pattern, counts.get(r.pattern) + 1);
    }
    return counts;
  }

  return {SIZE_UNITS, KINDS, editorValues, validate, apply, problem, describe, shownPreview, leftAloneCounts};
});
