// Takes the README's picture of the page: a few folders and rules, a run's
// results and a background report, against the real back end.
//   node screenshot.js OUT.png [light|dark]
'use strict';

const path = require('node:path');
const harness = require('./harness');

async function main() {
  const out = path.resolve(process.argv[2] || path.join(__dirname, '..', '..', 'docs', 'screenshot-page.png'));
  const colorScheme = process.argv[3] === 'dark' ? 'dark' : 'light';
  const world = new harness.World();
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
  world.writeState({
    folders: [
      {path: downloads, rules: ['Keep tax papers', 'Old installers', 'Old downloads'], backgroundActive: true,
       lastRun: '2025-06-12 09:30:00'},
      {path: desktop, rules: [], backgroundActive: false},
      {path: screenshots, rules: ['Old downloads'], backgroundActive: true, lastRun: '2025-06-12 09:30:00'},
    ],
    rules: [
      {name: 'Keep tax papers', namePattern: 'tax-*', action: 'keep'},
      {name: 'Old installers', namePattern: '*.[dp][mk]g', timeValue: 30, timeUnit: 'days', action: 'confirm_delete'},
      {name: 'Old downloads', timeValue: 4, timeUnit: 'weeks', action: 'list'},
    ],
    currentFolderPath: downloads,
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

  const browser = await harness.launchBrowser();
  try {
    // The window opens at 1100 × 720; a little taller shows the whole table.
    const page = await harness.openPage(browser, world, {colorScheme, viewport: {width: 1100, height: 900}});
    await harness.visible(page.getByRole('heading', {level: 1, name: 'Downloads'}));
    await page.getByRole('button', {name: 'Run now'}).click();
    const results = page.getByRole('table', {name: 'Results of the run'});
    await harness.visible(results);
    await results.getByRole('checkbox', {name: 'Select Xcode_15.4.dmg'}).check();
    await results.getByRole('checkbox', {name: 'Select Zoom-installer.pkg'}).check();
    await page.mouse.move(0, 0);
    await page.evaluate(() => {
      document.activeElement.blur();
      document.querySelector('.main-scroll').scrollTop = 0;
    });
    await page.screenshot({path: out});
    if (world.problems.length) throw new Error(world.problems.join('\n'));
    console.log(`wrote ${out}`);
  } finally {
    await browser.close();
    world.remove();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
