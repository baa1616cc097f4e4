// When the background agent runs a folder next, and whether it tells the
// user what its runs did (the document's "notifyBackgroundRuns", on unless
// it is false). The agent runs in the minutes :00 and :30 of local time.
quillmereModule('quillmereSchedule', [], function () {
  'use strict';

  const isObject = quillmereModule.isObject;
  const two = (n) => String(n).padStart(2, '0');

  // The agent's key for the pass of the minute `date` is in, as its
  // "lastRun" holds it: "2026-12-15 10:30:00".
  function tickKey(date) {
    return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())} ` +
        `${two(date.getHours())}:${two(date.getMinutes())}:00`;
  }

  // The start of the next background pass after `now` (ms) as a Date: in a
  // minute :00 or :30 whose pass has not run the folder yet (its
  // `lastRun`), that minute.
  function nextBackgroundRun(now, lastRun) {
    const next = new Date(now);
    next.setSeconds(0, 0);
    const minute = next.getMinutes();
    if ((minute === 0 || minute === 30) && lastRun !== tickKey(next)) return next;
    next.setMinutes(minute < 30 ? 30 : 60);
    return next;
  }

  // "today at 10:30", "tomorrow at 00:00", or "now" for a pass under way.
  function nextRunText(next, now) {
    if (next.getTime() <= now) return 'now';
    const today = new Date(now);
    const time = `${two(next.getHours())}:${two(next.getMinutes())}`;
    return next.getDate() === today.getDate() ? `today at ${time}` : `tomorrow at ${time}`;
  }

  function notifyIsOn(doc) {
    return !(isObject(doc) && doc.notifyBackgroundRuns === false);
  }

  // The switch "Tell me when background runs act".
  function setNotify(doc, on) {
    doc.notifyBackgroundRuns = Boolean(on);
  }

  // What the folder view shows of the schedule: {notify, nextRun (text, or
  // null with background runs off), backgroundPreview (whether the preview
  // shown is of the background rules)}.
  function folderSchedule(doc, folder, backgroundOn, preview, now) {
    const lastRun = isObject(folder) && typeof folder.lastRun === 'string' ? folder.lastRun : null;
    return {
      notify: notifyIsOn(doc),
      nextRun: backgroundOn ? nextRunText(nextBackgroundRun(now, lastRun), now) : null,
      backgroundPreview: Boolean(preview && preview.background),
    };
  }

  return Object.freeze({tickKey, nextBackgroundRun, nextRunText, notifyIsOn, setNotify, folderSchedule});
});
