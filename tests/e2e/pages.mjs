// The browser side: Debian's chromium driven through playwright-core, and the checks that every
// page of the wizard must pass: no console error, nothing blocked, fonts and logos loaded, a tab
// title that matches the heading, no serious or critical finding of axe-core, boundaries of
// inputs, tracks and panels at 3:1 or more, a focus ring of at least 2 px on everything the
// keyboard reaches; then screenshots at a desktop and a phone size.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { chromium } from 'playwright-core';

const axeSource = createRequire(import.meta.url)('axe-core').source;

// The flags that work on this machine; playwright gives each launch a fresh --user-data-dir.
const chromiumFlags = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

export const desktop = { width: 1280, height: 800 };
export const phone = { width: 390, height: 844 };

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.KELVANE_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: chromiumFlags,
  });
}

// Chromium reports a page that navigates away under an evaluation with one of these.
function navigatedAway(err) {
  return /Execution context was destroyed|Target page, context or browser has been closed|navigation/i.test(
    String(err),
  );
}

// The pages that stay open and grow while a task runs: they never finish loading until it ends.
const livePages = new Set(['/progress', '/verify']);

// What every axe finding of the run was, for reading afterwards; only serious and critical ones
// fail a test.
const axeFindings = [];
export function axeReport() {
  return axeFindings;
}

// One user's visit: a fresh browser context (no cookie yet), what went wrong on its pages, and
// the progress pages it saw.
export class Visit {
  static async open(browser, address, { shots, keyPinned = true }) {
    const context = await browser.newContext({ viewport: desktop });
    const page = await context.newPage();
    const visit = new Visit(context, page, shots, keyPinned);
    // A policy violation is also a console error; this names the directive and what it blocked.
    await page.addInitScript(() => {
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) =>
        window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`),
      );
    });
    const response = await page.goto(address);
    assert.equal(response.status(), 200, 'the start address opens a page');
    return visit;
  }

  constructor(context, page, shots, keyPinned) {
    this.context = context;
    this.page = page;
    this.shots = shots;
    this.keyPinned = keyPinned;
    this.shotCount = 0;
    this.problems = [];
    this.progress = []; // {phase, percent} of every update of every progress page served
    this.reading = new Set(); // progress pages whose bodies are still arriving
    this.documents = new Set(); // the addresses of the pages themselves
    fs.mkdirSync(shots, { recursive: true });
    page.setDefaultTimeout(60000);
    page.on('console', (m) => {
      // A page's own status (a 422 refusal) is the flow's to check, not a fault of the page.
      const ownStatus =
        m.text().startsWith('Failed to load resource') && this.documents.has(m.location().url);
      if (m.type() === 'error' && !ownStatus) this.problems.push(`console: ${m.text()}`);
    });
    page.on('pageerror', (e) => this.problems.push(`page error: ${e}`));
    page.on('requestfailed', (r) => {
      // A page left while it or its fonts were still arriving is aborted; that is no fault (a
      // blocked load is a policy violation, a missing one an error status, both seen apart).
      if (r.resourceType() !== 'document' && r.failure()?.errorText !== 'net::ERR_ABORTED')
        this.problems.push(`failed: ${r.url()} ${r.failure()?.errorText}`);
    });
    page.on('response', (r) => {
      if (r.request().resourceType() !== 'document') {
        if (r.status() >= 400) this.problems.push(`${r.status()}: ${r.url()}`);
        return;
      }
      this.documents.add(r.url());
      if (!new URL(r.url()).pathname.endsWith('/progress') || r.status() !== 200) return;
      const read = r
        .text()
        .then((body) => this.progress.push(...updatesOf(body)))
        .catch(() => {}) // left before it ended: its updates were seen on the page
        .finally(() => this.reading.delete(read));
      this.reading.add(read);
    });
  }

  // The page's path after the session token.
  route() {
    return new URL(this.page.url()).pathname.replace(/^\/[0-9a-f]{64}/, '');
  }

  heading() {
    return this.page.locator('main h1').innerText();
  }

  // The alert banner of a refusal: its title, its plain sentence and the program's own text.
  async refusal() {
    const banner = this.page.locator('.error-banner.refusal');
    return {
      title: (await banner.locator('strong').first().textContent()).trim(),
      lead: (await banner.locator('.lead').textContent()).trim(),
      text: (await banner.locator('[data-refusal]').textContent()).trim(),
    };
  }

  // The report of a failed write: its title and its own text, folded away on the page.
  async failure() {
    const details = this.page.locator('details.technical');
    return {
      title: (await details.locator('.refusal-title').textContent()).trim(),
      lead: (await this.page.locator('.page-heading .lead').innerText()).trim(),
      text: (await details.locator('[data-refusal]').textContent()).trim(),
    };
  }

  // The newest update of a page that grows: its phase, percentage and figures, and the cancel
  // button's state.
  async liveState() {
    return this.page.evaluate(() => {
      const last = (selector) => [...document.querySelectorAll(selector)].pop();
      const button = document.querySelector('.cancel-row button');
      return {
        phase: last('.updates .phase-name strong')?.textContent ?? '',
        percent: Number(last('.updates .percent')?.textContent.replace('%', '') ?? -1),
        figures: last('.updates .figures')?.innerText ?? '',
        cancelling: Boolean(button?.disabled && button.textContent === 'Cancelling…'),
      };
    });
  }

  // Waits until the page that a navigation brought is there to look at: a page that grows once
  // its first update has come, any other once it has loaded.
  // A page that grows may move on (to its result) before it is looked at: then the next one.
  async arrived() {
    const until = Date.now() + 60000;
    while (livePages.has(this.route()) && Date.now() < until) {
      try {
        await this.page
          .locator('.updates .figures, .finished')
          .first()
          .waitFor({ state: 'attached', timeout: 1000 });
        return;
      } catch (err) {
        if (!navigatedAway(err) && !/Timeout/.test(String(err))) throw err;
      }
    }
    await this.page.waitForLoadState('load');
  }

  // Waits for the first state of the open page that `want` accepts, while the page is `route`.
  async liveWhere(route, want) {
    for (;;) {
      if (this.route() !== route)
        throw new Error(`the page moved on to ${this.route()} first (${route} was expected)`);
      try {
        const state = await this.liveState();
        if (want(state)) return state;
      } catch (err) {
        if (!navigatedAway(err)) throw err;
      }
      await this.page.waitForTimeout(100);
    }
  }

  // Waits until the progress pages that were being read have arrived in full.
  async progressRead() {
    await Promise.allSettled([...this.reading]);
  }

  // Every page: no console error, nothing blocked or missing, the fonts and logos loaded, the
  // key warning exactly when no key is pinned, the title as the heading, axe-core, contrast and
  // focus; then screenshots.
  async check(name) {
    for (let attempt = 0; ; attempt++) {
      try {
        await this.#checkOnce(name);
        return;
      } catch (err) {
        // A page that grows ends by moving on; look again at the page that follows.
        if (attempt >= 5 || !navigatedAway(err)) throw err;
        await this.page.waitForLoadState('load');
      }
    }
  }

  async #checkOnce(name) {
    const page = this.page;
    const route = routeOf(name);
    await this.arrived();
    assert.equal(this.route(), route, `${name}: the page's address`);
    const seen = await page.evaluate(async () => {
      // A page that is still arriving has its fonts, but the font set waits for the whole page.
      await Promise.race([document.fonts.ready, new Promise((r) => setTimeout(r, 2000))]);
      return {
        violations: window.__violations,
        fonts: [...document.fonts]
          .filter((f) => f.status === 'loaded')
          .map((f) => f.family.replaceAll('"', '')),
        bodyFont: getComputedStyle(document.body).fontFamily,
        images: [...document.images].map((i) => ({
          src: i.src,
          ok: i.complete && i.naturalWidth > 0,
        })),
        keyWarning: document.querySelector('.key-warning')?.innerText ?? null,
        title: document.title,
        heading: document.querySelector('main h1')?.textContent ?? '',
      };
    });
    assert.deepEqual(this.problems, [], `${name}: problems on the page`);
    assert.deepEqual(seen.violations, [], `${name}: the content policy blocked something`);
    assert.match(seen.bodyFont, /Poppins/, `${name}: the body's font`);
    assert.ok(seen.fonts.includes('Poppins'), `${name}: Poppins loaded (${seen.fonts})`);
    assert.ok(seen.images.length > 0, `${name}: the logo is on the page`);
    for (const image of seen.images) assert.ok(image.ok, `${name}: ${image.src} loads`);
    if (this.keyPinned) {
      assert.equal(seen.keyWarning, null, `${name}: no key warning with a pinned key`);
    } else {
      assert.match(
        seen.keyWarning ?? '',
        /^This build cannot verify any image\./,
        `${name}: the key warning`,
      );
    }
    assert.equal(
      seen.title,
      `${seen.heading.replace(/\.$/, '')} · Tarrowind Kelvane`,
      `${name}: the tab title is the heading`,
    );
    for (const size of [desktop, phone]) {
      await page.setViewportSize(size);
      await this.#accessible(name, size);
      await this.screenshot(`${name}-${size.width}`);
    }
    await page.setViewportSize(desktop);
    await this.#boundaries(name);
    await this.#focusRings(name);
    assert.deepEqual(
      await page.evaluate(() => window.__violations),
      [],
      `${name}: the checks made the content policy block something`,
    );
    assert.equal(this.route(), route, `${name}: the page stayed for its checks`);
  }

  // axe-core over the whole page: no serious or critical finding.
  async #accessible(name, size) {
    const results = await this.page.evaluate(async (source) => {
      if (!window.axe) (0, eval)(source);
      const run = await window.axe.run(document, { resultTypes: ['violations'] });
      return run.violations.map((v) => ({
        id: v.id,
        impact: v.impact,
        help: v.help,
        targets: v.nodes.map((n) => n.target.join(' ')),
      }));
    }, axeSource);
    for (const finding of results) axeFindings.push({ page: name, width: size.width, ...finding });
    const grave = results.filter((v) => v.impact === 'serious' || v.impact === 'critical');
    assert.deepEqual(grave, [], `${name} at ${size.width} px: axe-core's serious findings`);
  }

  // The boundary of every input, progress track and panel against what surrounds it.
  async #boundaries(name) {
    const weak = await this.page.evaluate(() => {
      const rgba = (text) => {
        const [r, g, b, a = 1] = text.match(/[\d.]+/g).map(Number);
        return { r, g, b, a };
      };
      const over = (top, below) => ({
        r: top.r * top.a + below.r * (1 - top.a),
        g: top.g * top.a + below.g * (1 - top.a),
        b: top.b * top.a + below.b * (1 - top.a),
        a: 1,
      });
      // The colour behind an element: its ancestors' backgrounds, laid over each other.
      const behind = (element) => {
        const layers = [];
        for (let e = element; e; e = e.parentElement) {
          const colour = rgba(getComputedStyle(e).backgroundColor);
          if (colour.a > 0) layers.push(colour);
          if (colour.a === 1) break;
        }
        return layers.reverse().reduce((below, top) => over(top, below), rgba('rgb(0, 0, 0)'));
      };
      const luminance = ({ r, g, b }) => {
        const lin = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
        return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
      };
      const ratio = (x, y) => {
        const [hi, lo] = [luminance(x), luminance(y)].sort((p, q) => q - p);
        return (hi + 0.05) / (lo + 0.05);
      };
      const selectors =
        'input[type=text], input.drop, progress, .card, .pick, .error-banner, .technical';
      return [...document.querySelectorAll(selectors)]
        .filter((e) => e.getClientRects().length > 0)
        .map((e) => {
          const outside = behind(e.parentElement);
          const edge = over(rgba(getComputedStyle(e).borderTopColor), outside);
          return { element: `${e.tagName.toLowerCase()}.${e.className}`, ratio: ratio(edge, outside) };
        })
        .filter((b) => b.ratio < 3);
    });
    assert.deepEqual(weak, [], `${name}: boundaries below 3:1`);
  }

  // Every stop of the keyboard shows a ring of at least 2 px.
  async #focusRings(name) {
    const page = this.page;
    await page.evaluate(() => document.activeElement?.blur());
    const stops = await page.evaluate(
      () =>
        document.querySelectorAll('a[href], button:not([disabled]), input:not([disabled]), summary')
          .length,
    );
    const thin = [];
    for (let i = 0; i < stops; i++) {
      await page.keyboard.press('Tab');
      const ring = await page.evaluate(() => {
        const e = document.activeElement;
        if (!e || e === document.body) return null;
        // A card row shows the ring around the whole row, not around its radio button.
        const shown = e.closest('.pick') ?? e;
        const style = getComputedStyle(shown);
        return {
          element: `${e.tagName.toLowerCase()}#${e.id}`,
          width: style.outlineStyle === 'none' ? 0 : parseFloat(style.outlineWidth),
        };
      });
      if (ring && ring.width < 2) thin.push(ring);
    }
    await page.evaluate(() => document.activeElement?.blur());
    assert.deepEqual(thin, [], `${name}: focus rings thinner than 2 px`);
  }

  async screenshot(name) {
    this.shotCount += 1;
    const file = path.join(this.shots, `${String(this.shotCount).padStart(2, '0')}-${name}.png`);
    await this.page.screenshot({ path: file, fullPage: true });
  }

  async close() {
    await this.context.close();
  }
}

// The route of a checked page, from the first word of its name.
function routeOf(name) {
  const page = name.split('-')[0];
  const routes = {
    done: 'result',
    failed: 'result',
    refused: 'result',
    cancelled: 'result',
    counterfeit: 'result',
    removed: 'result',
  };
  return `/${routes[page] ?? page}`;
}

// The updates of a progress page in the order they came: the phase each showed (the phase is
// named when it changes) and the percentage.
function updatesOf(html) {
  const updates = [];
  let phase = '';
  for (const part of html.split('<!--end of update-->').slice(0, -1)) {
    phase = part.match(/<p class="phase-name"><strong>([^<]*)<\/strong>/)?.[1] ?? phase;
    const percent = Number(part.match(/<span class="percent">(\d+)%<\/span>/)?.[1] ?? 0);
    updates.push({ phase, percent });
  }
  return updates;
}
