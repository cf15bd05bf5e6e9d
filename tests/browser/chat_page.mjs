// The chat page driven the way a user drives it: fill the address, pick the
// scheme, click, type, press Enter; and read back what its log shows.

export class ChatPage {
  constructor(page, name) {
    this.page = page;
    this.name = name;
  }

  async connect(scheme, address) {
    await this.page.check(`input[name=scheme][value=${scheme}]`);
    await this.page.fill('#address', address);
    await this.page.click('#connect');
    await this.page.waitForSelector('#state[data-state=open]', { timeout: 10000 })
      .catch(async (e) => { throw new Error(`${this.name}: page did not connect: ${await this.state()}\n${e.message}`); });
  }

  async disconnect() {
    await this.page.click('#disconnect');
    await this.page.waitForSelector('#state[data-state=idle]', { timeout: 5000 });
  }

  // Types a message and presses Enter; the page adds a line break.
  async say(text) {
    await this.page.fill('#message', text);
    await this.page.press('#message', 'Enter');
  }

  state() {
    return this.page.evaluate(() => `${document.querySelector('#state').dataset.state}: ${document.querySelector('#state').textContent}`);
  }

  // Every log entry as {kind, body, length}.
  entries() {
    return this.page.evaluate(() => [...document.querySelectorAll('#log li')].map((li) => ({
      kind: li.dataset.kind,
      body: li.querySelector('.body').textContent,
      length: li.dataset.length === undefined ? null : Number(li.dataset.length),
      drop: li.classList.contains('drop'),
    })));
  }

  async dump() {
    return (await this.entries()).map((e) => `    ${this.name} [${e.kind}] ${JSON.stringify(e.body)}`).join('\n');
  }

  // Waits for a log entry of the kind whose shown text contains needle.
  async shows(kind, needle, ms = 5000) {
    try {
      await this.page.waitForFunction(([k, n]) =>
        [...document.querySelectorAll(`#log li[data-kind="${k}"] .body`)].some((b) => b.textContent.includes(n)),
      [kind, needle], { timeout: ms, polling: 50 });
    } catch (e) {
      throw new Error(`${this.name}: no ${kind} entry showing ${JSON.stringify(needle)}\n${await this.dump()}`);
    }
  }

  // Waits for a received message carrying exactly these bytes, whether it
  // came as a text frame or as a binary one.
  async receives(bytes, ms = 5000) {
    const buf = Buffer.from(bytes);
    const text = buf.toString('utf8');
    const shown = text.endsWith('\n') ? `${text.slice(0, -1)} \u21b5` : text;
    const hex = `${buf.length} byte${buf.length === 1 ? '' : 's'}: ${[...buf].map((b) => b.toString(16).padStart(2, '0')).join(' ')}`;
    try {
      await this.page.waitForFunction(([shownText, hexText]) =>
        [...document.querySelectorAll('#log li')].some((li) =>
          (li.dataset.kind === 'text' && li.querySelector('.body').textContent === shownText) ||
          (li.dataset.kind === 'binary' && li.querySelector('.body').textContent.startsWith(hexText))),
      [shown, hex], { timeout: ms, polling: 50 });
    } catch (e) {
      throw new Error(`${this.name}: never received ${JSON.stringify(text)}\n${await this.dump()}`);
    }
  }
}
