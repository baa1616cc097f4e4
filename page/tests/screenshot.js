// Takes the README's pictures of the page against the real back end: a few
// folders and rules, a run's results and a background report; or, with
// "history", the History view of a few weeks of runs; with "unreadable", a
// watched folder that cannot be read (the back end run as an ordinary
// user); with "filter", the results narrowed by their filter; with
// "next-run", what the next background run would do now; at the window's
// default size, a little taller, or at WIDTHxHEIGHT. With --window, the
// picture is of the real window (the program PROGRAM, a development build,
// by default build/quillmere) under a virtual X server, at its default size
// unless WIDTHxHEIGHT says otherwise; the README's window picture is made so.
//   node screenshot.js OUT.png [light|dark] [history|unreadable|filter|next-run] [WIDTHxHEIGHT] [--window [PROGRAM]]
'use strict';

const path = require('node:path');
const harness = require('./harness');

// The page in the real window, or in headless Chromium.
async function openHost(world, {program, colorScheme, viewport}) {
  if (program) {
    const {VirtualDisplay, WindowPage} = require('./window_host');
    const display = await VirtualDisplay.start();
    const page = await WindowPage.open(world, {program, display: display.display, viewport}).catch(async (e) => {
      await display.stop();
      throw e;
    });
    return {page, close: async () => {
      await page.close();
      await display.stop();
    }};
  }
  const browser = await harness.launchBrowser();
  const page = await harness.openPage(browser, world, {colorScheme, viewport}).catch(async (e) => {
    await browser.close();
    throw e;
  });
  return {page, close: () => browser.close()};
}

async function main() {
  const args = process.argv.slice(2);
  const w = args.indexOf('--window');
  let program = null;
  if (w >= 0) {
    const named = args[w + 1] && !args[w + 1].endsWith('.png') &&
        !/^(light|dark|history|unreadable|filter|next-run|\d+x\d+)$/.test(args[w + 1]);
    program = path.resolve(named ? args[w + 1] : path.join(__dirname, '..', '..', 'build', 'quillmere'));
    args.splice(w, named ? 2 : 1);
  }
  const out = path.resolve(args[0] || path.join(__dirname, '..', '..', 'docs', 'screenshot-page.png'));
  const colorScheme = args[1] === 'dark' ? 'dark' : 'light';
  const showHistory = args.slice(1).includes('history');
  const unreadable = args.slice(1).includes('unreadable');
  const filter = args.slice(1).includes('filter');
  const showNextRun = args.slice(1).includes('next-run');
  const size = args.slice(1).map((a) => /^(\d+)x(\d+)$/.exec(a)).find(Boolean);
  // The window opens at 1100 × 720; in Chromium a little taller shows the whole table.
  const viewport = size ? {width: Number(size[1]), height: Number(size[2])} :
      program ? {width: 1100, height: 720} : {width: 1100, height: 900};
  const world = new harness.World({inWindow: Boolean(program), ordinaryUser: unreadable});
  const home = world.folder('Users/mara');
  const downloads = world.folder('Users/mara/Downloads');
  const desktop = world.folder('Users/mara/Desktop');
  const screenshots = world.folder('Users/mara/Pictures/Screenshots');
  const files = [
    ['Users/mara/Downloads/Xcode_15.4.dmg', 45],
    ['Users/mara/Downloads/Zoom-installer.pkg', 62],
    ['Users/mara/Downloads/quarterly-report-draft.pdf', 38],
    ['Users/mara/Downloads/Fotos Lissabon/IMG_2041.jpg', 90],
    ['Users/mara/Downloads/Fotos Lissabon/IMG_2042.jpg', 90],
    ['Users/mara/Downloads/tax-return-2024.pdf', 120],
    ['Users/mara/Downloads/invoice-0937.pdf', 3],
    ['Users/mara/Downloads/notes.txt', 1],
    ['Users/mara/Pictures/Screenshots/Screenshot 2025-03-02 at 10.14.png', 20],
  ];
  for (const [f, age] of files) world.file(f.replace(/^/, ''), {ageDays: age});
  world.age('Users/mara/Downloads/Fotos Lissabon', 90);
  const locked = world.folder('Users/mara/Locked');
  world.file('Users/mara/Locked/server.log', {ageDays: 60});
  world.writeState({
    folders: [
      {path: downloads, rules: ['Keep tax papers', 'Old installers', 'Old downloads'], backgroundActive: true,
       lastRun: '2025-06-12 09:30:00'},
      {path: desktop, rules: [], backgroundActive: false},
      {path: screenshots, rules: ['Old downloads'], backgroundActive: true, lastRun: '2025-06-12 09:30:00'},
    ].concat(unreadable ? [{path: locked, rules: ['Old downloads'], backgroundActive: false}] : []),
    rules: [
      {name: 'Keep tax papers', namePattern: 'tax-*', action: 'keep'},
      {name: 'Old installers', namePattern: '*.[dp][mk]g', timeValue: 30, timeUnit: 'days', action: 'confirm_delete'},
      {name: 'Old downloads', timeValue: 4, timeUnit: 'weeks', action: 'list'},
    ],
    currentFolderPath: unreadable ? locked : downloads,
    latestResults: [
      {folderPath: downloads, results: [], shown: true, timestamp: '2025-06-11 09:30:04'},
      {
        folderPath: downloads,
        results: [{path: path.join(downloads, 'Zoom-installer.pkg'), name: 'Zoom-installer.pkg', type: 'file',
                   rule: 'Old installers', action: 'confirm_delete', status: 'pending'}],
        shown: false,
        timestamp: '2025-06-12 09:30:02',
      },
    ],
  });
  void home;
  world.writeHistory(historyScene(world, downloads, screenshots));
  if (unreadable) world.lock('Users/mara/Locked');

  let host = null;
  try {
    host = await openHost(world, {program, colorScheme, viewport});
    const {page} = host;
    await harness.visible(page.getByRole('heading', {level: 1, name: unreadable ? 'Locked' : 'Downloads'}));
    if (unreadable) {
      await page.getByRole('button', {name: 'Run now'}).click();
      await harness.visible(page.getByRole('alert').filter({hasText: 'cannot read'}));
    } else if (filter) {
      await page.getByRole('button', {name: 'Run now'}).click();
      await harness.visible(page.getByRole('table', {name: 'Results of the run'}));
      await page.locator('input[data-filter^="run:"]').fill('fotos');
      await harness.visible(page.locator('[data-filter-count^="run:"]').filter({hasText: ' of '}));
    } else if (showNextRun) {
      await page.getByRole('button', {name: 'What would it do now?'}).click();
      await harness.visible(page.getByRole('heading', {name: 'What the background run would do now'}));
      // From the background card, with its next run, down to the preview.
      await page.evaluate(() => document.querySelector('.card.background').scrollIntoView({block: 'start'}));
    } else if (showHistory) {
      await page.getByRole('button', {name: 'History', exact: true}).click();
      await harness.visible(page.getByRole('table', {name: 'Items that can be put back'}));
    } else {
      await page.getByRole('button', {name: 'Run now'}).click();
      const results = page.getByRole('table', {name: 'Results of the run'});
      await harness.visible(results);
      await results.getByRole('checkbox', {name: 'Select Xcode_15.4.dmg'}).check();
      await results.getByRole('checkbox', {name: 'Select Zoom-installer.pkg'}).check();
    }
    await page.mouse.move(0, 0);
    // The window keeps the results where Run now brought them into view.
    await page.evaluate((top) => {
      if (!document.activeElement.matches('input[type=search]')) document.activeElement.blur();
      if (top) document.querySelector('.main-scroll').scrollTop = 0;
      return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    }, !program && !showNextRun);
    await page.screenshot({path: out});
    if (world.problems.length) throw new Error(world.problems.join('\n'));
    console.log(`wrote ${out}`);
  } finally {
    if (host) await host.close();
    await world.remove();
  }
}

// A few weeks of history: confirmations to the Trash, an installer rule
// that deletes at once, a put-back and a background run, with sizes.
function historyScene(world, downloads, screenshots) {
  const trashDir = path.join(world.home, '.local', 'share', 'Trash');
  const entry = (time, folder, name, rule, outcome, size, run, trashed) => Object.assign(
      {time, folder, path: path.join(folder, name), rule, outcome, size, run},
      trashed ? {trash: {files: path.join(trashDir, 'files', name),
                         info: path.join(trashDir, 'info', `${name}.trashinfo`)}} : {});
  const MB = 1000 * 1000;
  return [
    entry('2025-05-20T08:12:40Z', downloads, 'Xcode_15.3.dmg', 'Old installers', 'deleted', 3120 * MB, 'a'),
    entry('2025-05-20T08:12:41Z', downloads, 'Docker.dmg', 'Old installers', 'deleted', 612 * MB, 'a'),
    entry('2025-05-28T17:40:02Z', downloads, 'holiday-video.mov', 'confirmed', 'trashed', 1840 * MB, 'b', true),
    entry('2025-05-28T17:40:02Z', downloads, 'Fotos Porto', 'confirmed', 'trashed', 286 * MB, 'b', true),
    entry('2025-05-28T17:40:03Z', downloads, 'old-backup.zip', 'confirmed', 'trashed', 95 * MB, 'b', true),
    entry('2025-05-29T09:03:11Z', downloads, 'old-backup.zip', 'confirmed', 'restored', 95 * MB, 'c', true),
    entry('2025-06-05T09:30:01Z', screenshots, 'Screenshot 2025-04-02 at 09.12.png', 'Old downloads', 'trashed',
          2.4 * MB, 'd', true),
    entry('2025-06-05T09:30:01Z', screenshots, 'Screenshot 2025-04-03 at 16.40.png', 'Old downloads', 'trashed',
          1.9 * MB, 'd', true),
    entry('2025-06-11T09:30:03Z', downloads, 'Zoom-installer-5.pkg', 'Old installers', 'deleted', 48 * MB, 'e'),
  ];
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
