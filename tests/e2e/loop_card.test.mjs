// The wizard against a card that is a real block device: a loop device that the test makes, offered
// by the product's Linux enumerator from a fixture machine, and written by the product's Linux
// opener and elevator. Afterwards the test reads the device's bytes. Needs root (CI is root); it
// skips otherwise.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { detachAll, LoopCard, TestUser, whyNoLoops, writeMachine } from './loop_card.mjs';
import { cardModel, makeFixtures, MiB, SimApp, tempRoot } from './machine.mjs';
import { launchBrowser, Visit } from './pages.mjs';

const chunk = 4 * MiB;
const imageSize = 3 * chunk;
const cardSize = 32 * MiB;
const exe = process.env.KELVANE_SIM_EXE;
const repo = fileURLToPath(new URL('../..', import.meta.url));
const shotsRoot = process.env.KELVANE_E2E_SHOTS ?? path.join(repo, 'build/e2e/screenshots');

let root;
let fx;
let browser;

before(async () => {
  if (whyNoLoops()) return;
  root = tempRoot();
  fx = makeFixtures(root, imageSize);
  browser = await launchBrowser();
});

after(async () => {
  try {
    detachAll(); // the cards of flows that ended before their own teardown, before their files go
  } finally {
    await browser?.close();
    if (root) fs.rmSync(root, { recursive: true, force: true });
  }
});

// One flow on a fresh loop card and simulation directory; everything is given back after it,
// the loop device last.
function flow(name, body, { room } = {}) {
  test(name, { timeout: 180000 }, async () => {
    const dir = fs.mkdtempSync(path.join(root, 'loop-'));
    const card = new LoopCard(dir, cardSize, { room });
    const sim = { dir: path.join(dir, 'sim'), tmp: path.join(dir, 'tmp') };
    const started = [];
    try {
      fs.mkdirSync(sim.dir);
      fs.mkdirSync(sim.tmp);
      fs.copyFileSync(fx.release.pub, path.join(sim.dir, 'release.pub'));
      const node = writeMachine(sim.dir, card, cardModel);
      const begin = async (options = {}) => {
        const app = await SimApp.start(sim, { exe, ...options });
        started.push(app);
        const shots = path.join(shotsRoot, 'loop', name.replace(/[^A-Za-z0-9]+/g, '-'));
        const visit = await Visit.open(browser, app.address, { shots });
        started.push(visit);
        return { app, visit };
      };
      await body({ begin, card, sim, node, dir });
    } catch (err) {
      err.message += started
        .filter((s) => s instanceof SimApp)
        .map((a) => `\n--- the app's console:\n${a.stderr}`)
        .join('');
      throw err;
    } finally {
      try {
        for (const s of started.reverse()) await (s instanceof SimApp ? s.stop() : s.close());
      } finally {
        card.detach();
      }
    }
  });
}

async function submit(visit, button, route) {
  const [answer] = await Promise.all([
    visit.page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith(route)),
    visit.page.getByRole('button', { name: button, exact: true }).click(),
  ]);
  await visit.page.waitForLoadState('load');
  return answer.status();
}

// Card, image by its path, confirmation: up to the press of the button.
async function confirmWrite(visit, node) {
  const choices = visit.page.locator('input[name=device]');
  assert.deepEqual(await choices.evaluateAll((all) => all.map((c) => c.value)), [node]);
  await visit.check('card');
  await choices.check();
  assert.equal(await submit(visit, 'Use this card', '/card'), 303);
  await visit.page.locator('input[name=source][value=path]').check();
  await visit.page.locator('#path').fill(fx.image);
  await visit.page.locator('#sha256').fill(fx.sha);
  assert.equal(await submit(visit, 'Verify the image', '/image'), 303);
  if (visit.route() === '/verify') await visit.page.waitForURL(/\/image$/, { timeout: 90000 });
  await visit.check('image-verified');
  await visit.page.getByRole('link', { name: 'Continue' }).click();
  await visit.page.waitForURL(/\/confirm$/);
  await visit.page.locator('#confirm').fill(`${cardModel}:${cardSize}`);
  assert.equal(await submit(visit, 'Erase the card and write', '/confirm'), 303);
}

async function expectWritten(visit, card) {
  assert.equal(await visit.heading(), 'Card written and verified.');
  await visit.check('done');
  const bytes = card.bytes();
  assert.ok(bytes.subarray(0, imageSize).equals(fx.bytes), 'the card holds the image');
  assert.ok(
    bytes.subarray(imageSize).equals(card.original.subarray(imageSize)),
    'the rest of the card is as it was',
  );
}

describe('a card that is a real block device', { skip: whyNoLoops() || false }, () => {
  flow('success', async ({ begin, card, node }) => {
    const { visit } = await begin();
    await confirmWrite(visit, node);
    await visit.page.waitForURL(/\/result$/, { timeout: 120000 });
    await expectWritten(visit, card);
  });

  // The card's file has room for its first chunk only, so the kernel fails the write of the
  // second: a real I/O error in the middle of the write.
  flow(
    'failure mid-write',
    async ({ begin, card, node }) => {
      const { visit } = await begin();
      await confirmWrite(visit, node);
      await visit.page.waitForURL(/\/result$/, { timeout: 120000 });
      assert.equal(await visit.heading(), 'The card is not usable.');
      assert.match(
        (await visit.failure()).text,
        /^write failed at chunk 1 \(offset 4194304\): .*; the card is incomplete and must not be used \(its first MiB was wiped\)$/,
      );
      await visit.check('failed');
      assert.ok(card.bytes(0, MiB).every((b) => b === 0), "the card's first MiB is zero");
    },
    { room: chunk },
  );

  // The app runs as a user without rights and without pkexec: it offers the sudo command, and
  // when that runs (as root here; sudo is a stand-in that keeps the environment, which the
  // simulation needs for its directory), the app follows it to the verified result.
  flow('without rights, the sudo command run by hand', async ({ begin, card, sim, node, dir }) => {
    const user = new TestUser();
    let app;
    try {
      for (const d of [root, path.dirname(fx.image), dir, sim.dir]) fs.chmodSync(d, 0o755);
      fs.chownSync(sim.tmp, user.uid, user.gid);
      const noPkexec = fs.mkdtempSync(path.join(dir, 'path-'));
      fs.chmodSync(noPkexec, 0o755);
      // The checkout may lie where the user cannot go (under /root, or a private temporary
      // folder): the user runs a copy of the app from the test's own folder.
      const userExe = path.join(dir, path.basename(exe));
      fs.copyFileSync(exe, userExe);
      fs.chmodSync(userExe, 0o755);
      let visit;
      ({ app, visit } = await begin({ user, exe: userExe, env: { PATH: noPkexec } }));
      await confirmWrite(visit, node);
      await visit.page.waitForURL(/\/result$/, { timeout: 120000 });
      assert.equal(await visit.heading(), 'Nothing was written.');
      assert.match((await visit.failure()).text, /^pkexec is not installed/);
      const command = (await visit.page.locator('pre').innerText()).trim();
      const [sudoWord, program, flag, plan, ...rest] = command.split(' ');
      assert.deepEqual([sudoWord, program, flag, rest], ['sudo', userExe, '--write-elevated', []]);
      assert.match(plan, /^\/\S+\/plan\.json$/);
      await visit.check('refused');
      assert.ok(card.bytes().equals(card.original), 'nothing was written');

      const sudo = path.join(dir, 'bin', 'sudo');
      fs.mkdirSync(path.dirname(sudo));
      // As sudo does, it tells the writer who asked: the writer reads the job as that user.
      fs.writeFileSync(sudo, `#!/bin/sh\nSUDO_UID=${user.uid} exec "$@"\n`, { mode: 0o755 });
      execFileSync('sh', ['-c', command], {
        env: { ...process.env, PATH: `${path.dirname(sudo)}:${process.env.PATH}`, KELVANE_SIM_DIR: sim.dir },
        stdio: 'ignore',
      });
      const result = visit.page.url();
      for (let tries = 0; (await visit.heading()) !== 'Card written and verified.'; tries++) {
        assert.ok(tries < 100, 'the app shows the result of the command');
        await new Promise((resolve) => setTimeout(resolve, 250));
        await visit.page.goto(result);
      }
      await expectWritten(visit, card);
      const appDir = fs.readdirSync(sim.tmp).find((n) => n.startsWith('tarrowind-kelvane-'));
      assert.deepEqual(
        fs.readdirSync(path.join(sim.tmp, appDir)).filter((n) => n.startsWith('write-')),
        [],
        'the app removed the job directory after the run',
      );
    } finally {
      await app?.stop(); // a user cannot go while it runs a program
      user.remove();
    }
  });
});
