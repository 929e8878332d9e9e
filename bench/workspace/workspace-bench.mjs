// Chat workbench benchmark. Starts the bundled backend (seeded through its own REST API: an agent
// with SESSIONS accepted sessions, 20 of them with 30 messages, one with MESSAGES messages) and the
// host in serve mode, then drives Chromium through the host:
//   1. click on a session → its newest messages drawn, beside the bare REST call for that page;
//   2. one older page while scrolling up → drawn, beside the bare REST call for that page;
//   3. 300 visitor messages for the open session within a second: list reloads, longest
//      main-thread task from a Chromium trace (beside the same page idle), whether the view
//      stayed at its newest end;
//   4. JS heap with one conversation open, before and after opening the 19 others one after
//      another (two rounds), beside the heap with none open.
// Prints tables; asserts nothing.
import { spawn } from 'node:child_process'
import { closeSync, mkdtempSync, openSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { launchChromium, median, sleep } from '../browser.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const repo = resolve(here, '..', '..')
const build = resolve(process.argv[2] ?? join(repo, 'build'))
const SESSIONS = Number(process.env.SESSIONS ?? 5000)
const MESSAGES = Number(process.env.MESSAGES ?? 5000)
const RUNS = Number(process.env.RUNS ?? 10)
const BURST = 300
const RECENT = 20
const PASSWORD = 'Bench-demo-2026'
const AGENT = '13800000002'


const ms = (value) => `${value.toFixed(1)} ms`
const mb = (bytes) => `${(bytes / 1024 / 1024).toFixed(1)} MB`
const kb = (bytes) => `${bytes >= 0 ? '+' : ''}${(bytes / 1024).toFixed(0)} kB`

const children = []
function stopAll() {
  for (const child of children) if (child.exitCode === null) child.kill('SIGTERM')
}
process.on('exit', stopAll)
process.on('SIGINT', () => process.exit(130))
process.on('SIGTERM', () => process.exit(143))

/** Starts a server with its output in a log file and waits for the line naming its address. */
async function startLogged(command, args, log, ready) {
  const fd = openSync(log, 'a')
  const child = spawn(command, args, { stdio: ['ignore', fd, fd] })
  closeSync(fd)
  children.push(child)
  for (let i = 0; i < 400; i++) {
    const match = ready.exec(readFileSync(log, 'utf8'))
    if (match) return match
    if (child.exitCode !== null) break
    await sleep(50)
  }
  throw new Error(`${command} did not start; its log:\n${readFileSync(log, 'utf8')}`)
}

// --- the backend's API, as visitors and the seeding agent use it ----------------------------

let api = ''
async function call(method, path, body, token) {
  const headers = { 'Content-Type': 'application/json' }
  if (token) headers.Authorization = `Bearer ${token}`
  const response = await fetch(`${api}${path}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) })
  const envelope = await response.json()
  if (envelope.code !== 0) throw new Error(`${method} ${path}: ${envelope.code} ${envelope.message}`)
  return envelope.data
}

/** Runs `task(i)` for i in [0, count) with at most `width` at a time. */
async function pool(count, width, task) {
  let next = 0
  const results = new Array(count)
  await Promise.all(
    Array.from({ length: Math.min(width, count) }, async () => {
      for (;;) {
        const i = next++
        if (i >= count) return
        results[i] = await task(i)
      }
    }),
  )
  return results
}

async function servedSession(tenantId, agentToken, name) {
  const visitor = await call('POST', '/visitor/session', { tenant_id: tenantId, name, source: 'bench' })
  await call('POST', `/visitor/messages/${visitor.session_id}`, { content: '转人工' }, visitor.token)
  await call('PUT', `/user/sessions/${visitor.session_id}/accept`, undefined, agentToken)
  return visitor
}

/** `count` messages alternating visitor and agent; returns the largest message id. */
async function converse(visitor, agentToken, count, width) {
  const ids = await pool(count, width, async (i) => {
    const text = `第 ${i + 1} 条消息：${'内容'.repeat(i % 7)}`
    if (i % 2 === 0) return (await call('POST', `/visitor/messages/${visitor.session_id}`, { content: text }, visitor.token)).id
    return (await call('POST', '/user/messages', { session_id: visitor.session_id, content: text, msg_type: 1 }, agentToken)).msg_id
  })
  return Math.max(...ids.map(Number))
}

async function seed() {
  const login = await call('POST', '/login', { account: AGENT, password: PASSWORD, remember: true })
  const token = login.token
  const user = login.user_info ?? login.userInfo ?? (await call('GET', '/current-user', undefined, token))
  await call('POST', '/user/online-status', { status: 1 }, token)
  const tenantId = user.tenant_id
  const started = Date.now()
  await pool(SESSIONS - RECENT - 1, 16, (i) => servedSession(tenantId, token, `访客${i + 1}`))
  const recent = await pool(RECENT, 8, async (i) => {
    const visitor = await servedSession(tenantId, token, `近期访客${i + 1}`)
    await converse(visitor, token, 30, 1)
    return visitor
  })
  const big = await servedSession(tenantId, token, '长对话访客')
  const newestId = await converse(big, token, MESSAGES, 8)
  console.log(`seeded ${SESSIONS} sessions and ${MESSAGES + RECENT * 30} messages through the API in ${((Date.now() - started) / 1000).toFixed(0)} s`)
  return { token, user, big, newestId, recent }
}

// --- in the page -----------------------------------------------------------------------------

/** Clicks a session row; resolves with the time until the message with `newestId` is drawn. */
function timeOpen(page, sessionId, newestId) {
  return page.evaluate(
    async ({ sessionId, newestId }) => {
      const drawn = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)))
      const shown = () => !!document.querySelector(`.message-area [data-message-id="${newestId}"]`)
      const row = document.querySelector(`.session-row[data-session-id="${sessionId}"]`)
      const t0 = performance.now()
      row.click()
      // The time limit is cleared once the message shows: a pending one would hold its observer
      // in the heap being measured.
      await new Promise((done, fail) => {
        const limit = setTimeout(() => {
          observer.disconnect()
          fail(new Error(`message ${newestId} of ${sessionId} not drawn within 20 s`))
        }, 20000)
        const observer = new MutationObserver(() => {
          if (!document.querySelector('.center-loading') && shown()) {
            observer.disconnect()
            clearTimeout(limit)
            done()
          }
        })
        observer.observe(document.body, { childList: true, subtree: true })
      })
      await drawn()
      return performance.now() - t0
    },
    { sessionId, newestId },
  )
}

/** Scrolls the message area to its top; resolves with the time until the older page is drawn. */
function timeOlderPage(page) {
  return page.evaluate(async () => {
    const area = document.querySelector('.message-area')
    const items = () => area.querySelectorAll('[data-message-id]').length
    const before = items()
    const t0 = performance.now()
    area.scrollTop = 0
    const anchor = area.querySelector('[data-message-id]')
    const anchorTop = anchor.getBoundingClientRect().top
    await new Promise((done, fail) => {
      const limit = setTimeout(() => {
        observer.disconnect()
        fail(new Error(`no older page drawn within 20 s (scrollTop ${area.scrollTop} of ${area.scrollHeight}, ${items()} messages, loading older: ${!!document.querySelector('.older-loading')})`))
      }, 20000)
      const observer = new MutationObserver(() => {
        if (items() > before) {
          observer.disconnect()
          clearTimeout(limit)
          done()
        }
      })
      observer.observe(area, { childList: true, subtree: true })
    })
    await new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)))
    return { ms: performance.now() - t0, added: items() - before, drift: Math.abs(anchor.getBoundingClientRect().top - anchorTop) }
  })
}

/** The bare REST call for a page of messages from inside the page, with its JSON parse. */
function timeFetch(page, path, token) {
  return page.evaluate(
    async ({ path, token }) => {
      const t0 = performance.now()
      const response = await fetch(`/api/v1${path}`, { headers: { Authorization: `Bearer ${token}` } })
      await response.json()
      return performance.now() - t0
    },
    { path, token },
  )
}

const TRACE_CATEGORIES = ['toplevel', 'devtools.timeline', 'disabled-by-default-devtools.timeline']

/**
 * Runs `during` under a Chromium trace and returns the tasks of the renderer's main thread:
 * wall and thread (CPU) time of each, and the events that ran inside the longest one.
 */
async function traceMainThread(browser, page, during) {
  await browser.startTracing(page, { categories: TRACE_CATEGORIES })
  const result = await during()
  const events = JSON.parse((await browser.stopTracing()).toString()).traceEvents
  const mainThreads = new Set(
    events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain').map((e) => `${e.pid}:${e.tid}`),
  )
  const onMain = events.filter((e) => mainThreads.has(`${e.pid}:${e.tid}`) && e.ph === 'X')
  const tasks = onMain.filter((e) => e.name === 'RunTask' || e.name === 'ThreadControllerImpl::RunTask')
  const longest = tasks.reduce((a, b) => (b.dur > (a?.dur ?? -1) ? b : a), undefined)
  const inside = new Map()
  if (longest) {
    for (const e of onMain) {
      if (e === longest || e.ts < longest.ts || e.ts + e.dur > longest.ts + longest.dur) continue
      inside.set(e.name, (inside.get(e.name) ?? 0) + e.dur / 1000)
    }
  }
  const busiest = tasks.reduce((a, b) => ((b.tdur ?? 0) > (a?.tdur ?? -1) ? b : a), undefined)
  return {
    result,
    count: tasks.length,
    mostCpu: busiest?.tdur !== undefined ? busiest.tdur / 1000 : NaN,
    longestWall: longest ? longest.dur / 1000 : 0,
    longestCpu: longest?.tdur !== undefined ? longest.tdur / 1000 : NaN,
    over50: tasks.filter((e) => e.dur >= 50000).length,
    inside: [...inside].sort((a, b) => b[1] - a[1]).slice(0, 12),
  }
}

async function heapUsed(cdp) {
  await cdp.send('HeapProfiler.collectGarbage')
  await sleep(200)
  await cdp.send('HeapProfiler.collectGarbage')
  return (await cdp.send('Runtime.getHeapUsage')).usedSize
}

async function openPage(browser, hostUrl, seeded) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 }, locale: 'zh-CN' })
  await context.addInitScript(
    ({ token, user, sound, QUIET }) => {
      localStorage.setItem('token', token)
      localStorage.setItem('userInfo', JSON.stringify(user))
      if (sound !== undefined) localStorage.setItem('agent_sound', sound)
      if (QUIET) console.log = () => undefined
    },
    { token: seeded.token, user: seeded.user, sound: process.env.SOUND, QUIET: !!process.env.QUIET },
  )
  const page = await context.newPage()
  await page.goto(`${hostUrl}/admin/workspace/chat`)
  await page.waitForSelector(`.session-row[data-session-id="${seeded.big.session_id}"]`)
  return { context, page }
}

/** PROFILE=1: the functions that took the most main-thread time during the burst. */
function printProfile(profile) {
  const self = new Map()
  const byId = new Map(profile.nodes.map((node) => [node.id, node]))
  const deltas = profile.timeDeltas
  profile.samples.forEach((id, i) => {
    const frame = byId.get(id).callFrame
    const key = `${frame.functionName || '(anonymous)'} ${frame.url.split('/').pop()}:${frame.lineNumber}`
    self.set(key, (self.get(key) ?? 0) + (deltas[i] ?? 0) / 1000)
  })
  console.log('\nself time during the burst (PROFILE=1):')
  for (const [key, time] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 25)) console.log(`  ${time.toFixed(1).padStart(8)} ms  ${key}`)
}

function table(rows) {
  const widths = rows[0].map((_, col) => Math.max(...rows.map((row) => String(row[col]).length)))
  for (const row of rows) console.log(row.map((cell, col) => String(cell).padEnd(widths[col])).join('  '))
}

async function main() {
  const work = mkdtempSync(join(tmpdir(), 'velmora-bench-ws-'))
  try {
    const host = await startLogged(join(build, 'host/velmora-host'), ['--serve', '127.0.0.1:0'], join(work, 'host.log'), /\[serve\] listening on (http:\/\/127\.0\.0\.1:\d+)\//)
    const hostUrl = host[1]
    const startPage = await (await fetch(`${hostUrl}/admin/`)).text()
    const backendOrigin = /window\.__DESKTOP_BACKEND__="([^"]*)"/.exec(startPage)?.[1]
    const backendUrl = backendOrigin ? new URL(backendOrigin) : null
    if (!backendUrl || backendUrl.hostname !== '127.0.0.1' || !backendUrl.port) {
      throw new Error(`the host was built for ${backendOrigin}; the benchmark needs a host built for http://127.0.0.1:PORT`)
    }
    await startLogged(
      join(build, 'backend/velmora-backend'),
      [
        '--listen', `127.0.0.1:${backendUrl.port}`, '--data', join(work, 'data'), '--demo', '--demo-password', PASSWORD,
        '--visitor-session-limit', '1000000', '--visitor-message-limit', '1000000',
      ],
      join(work, 'backend.log'),
      /\[backend\] listening on http:\/\/\S+/,
    )
    api = `${backendUrl.origin}/api/v1`
    const seeded = await seed()

    const browser = await launchChromium(['--enable-precise-memory-info'])
    try {
      const { page } = await openPage(browser, hostUrl, seeded)
      const bigId = seeded.big.session_id
      const small = seeded.recent.at(-1).session_id
      const smallNewest = await page.evaluate(async ({ small, token }) => {
        const r = await fetch(`/api/v1/user/sessions/${small}/messages`, { headers: { Authorization: `Bearer ${token}` } })
        return (await r.json()).data.list.at(-1).id
      }, { small, token: seeded.token })

      // 1. Opening the long conversation (another one in between, so that each click loads it anew).
      const opens = []
      const newestFetches = []
      for (let i = 0; i < RUNS; i++) {
        await timeOpen(page, small, smallNewest)
        opens.push(await timeOpen(page, bigId, seeded.newestId))
        newestFetches.push(await timeFetch(page, `/user/sessions/${bigId}/messages`, seeded.token))
      }

      // 2. Older pages while scrolling up.
      await page.waitForTimeout(300)
      const older = []
      const olderFetches = []
      for (let i = 0; i < RUNS; i++) {
        const oldest = await page.evaluate(() => document.querySelector('.message-area [data-message-id]').getAttribute('data-message-id'))
        older.push(await timeOlderPage(page))
        olderFetches.push(await timeFetch(page, `/user/sessions/${bigId}/messages?page_size=20&last_id=${oldest}`, seeded.token))
        await page.waitForTimeout(100)
      }

      // 3. A burst of visitor messages into the open conversation, the view at its newest end.
      await page.evaluate(() => {
        const area = document.querySelector('.message-area')
        area.scrollTop = area.scrollHeight
      })
      await page.waitForTimeout(1500)
      // The page's first visitor message creates the audio output for the tone, once per page
      // (in headless Chromium that alone takes hundreds of ms): it comes before the burst and is
      // reported apart.
      const firstTone = await traceMainThread(browser, page, async () => {
        const first = await call('POST', `/visitor/messages/${bigId}`, { content: '今天的第一条消息' }, seeded.big.token)
        await page.waitForSelector(`.message-area [data-message-id="${first.id}"]`)
        await page.waitForTimeout(1000)
      })
      const idle = await traceMainThread(browser, page, () => page.waitForTimeout(1500))

      let reloads = 0
      const countReload = (request) => {
        if (/\/api\/v1\/user\/sessions\?/.test(request.url())) reloads += 1
      }
      page.on('request', countReload)
      const shownBefore = await page.evaluate(() => document.querySelectorAll('.message-area [data-message-id]').length)
      const profiler = process.env.PROFILE ? await page.context().newCDPSession(page) : null
      if (profiler) {
        await profiler.send('Profiler.enable')
        await profiler.send('Profiler.start')
      }
      const busy = await traceMainThread(browser, page, async () => {
        const burstStart = Date.now()
        const burstIds = await pool(BURST, 32, async (i) => (await call('POST', `/visitor/messages/${bigId}`, { content: `连发 ${i + 1}` }, seeded.big.token)).id)
        const span = Date.now() - burstStart
        const lastId = Math.max(...burstIds.map(Number))
        await page.waitForSelector(`.message-area [data-message-id="${lastId}"]`, { timeout: 30000 })
        // The list reload comes 500 ms after the last notification; a second one would come later.
        await page.waitForTimeout(2000)
        return span
      })
      const burstSpan = busy.result
      if (profiler) printProfile((await profiler.send('Profiler.stop')).profile)
      page.off('request', countReload)
      const after = await page.evaluate(() => {
        const area = document.querySelector('.message-area')
        return {
          shown: area.querySelectorAll('[data-message-id]').length,
          atNewestEnd: area.scrollHeight - area.scrollTop - area.clientHeight <= 16,
        }
      })

      // 4. Heap: a fresh page; the first of the 20 conversations, then the other 19 one after
      // another and the first again, twice over. With the same conversation on screen, what the
      // heap gains over a round is kept from the others; the first round also holds the code
      // compiled and the caches filled on first use, so the second round is the one that tells.
      const fresh = await openPage(browser, hostUrl, seeded)
      const cdp = await fresh.context.newCDPSession(fresh.page)
      const heapWelcome = await heapUsed(cdp)
      const newestIds = new Map()
      for (const visitor of seeded.recent) {
        newestIds.set(visitor.session_id, await fresh.page.evaluate(async ({ id, token }) => {
          const r = await fetch(`/api/v1/user/sessions/${id}/messages`, { headers: { Authorization: `Bearer ${token}` } })
          return (await r.json()).data.list.at(-1).id
        }, { id: visitor.session_id, token: seeded.token }))
      }
      const openAndWeigh = async (visitor) => {
        await timeOpen(fresh.page, visitor.session_id, newestIds.get(visitor.session_id))
        await fresh.page.waitForTimeout(300)
        return heapUsed(cdp)
      }
      const heapFirst = await openAndWeigh(seeded.recent[0])
      const rounds = []
      for (let round = 0; round < 2; round++) {
        let last = 0
        for (const visitor of seeded.recent.slice(1)) last = await openAndWeigh(visitor)
        rounds.push({ last, first: await openAndWeigh(seeded.recent[0]) })
      }

      console.log(`\nChat workbench, ${SESSIONS} sessions, one conversation of ${MESSAGES} messages; median of ${RUNS} (Chromium through serve mode)\n`)
      const openMedian = median(opens)
      const olderMedian = median(older.map((o) => o.ms))
      table([
        ['figure', 'workbench', 'peer: the REST call alone', 'workbench / peer', 'target'],
        ['click → newest messages drawn', ms(openMedian), ms(median(newestFetches)), (openMedian / median(newestFetches)).toFixed(2), `< 150 ms: ${openMedian < 150 ? 'met' : 'NOT met'}`],
        ['older page while scrolling up', ms(olderMedian), ms(median(olderFetches)), (olderMedian / median(olderFetches)).toFixed(2), `< 150 ms: ${olderMedian < 150 ? 'met' : 'NOT met'}`],
      ])
      console.log(`older pages: ${older.map((o) => o.added).join(', ')} messages added; view moved by at most ${Math.max(...older.map((o) => o.drift)).toFixed(1)} px`)

      console.log(`\nBurst: ${BURST} visitor messages sent in ${burstSpan} ms into the open conversation (main thread from a Chromium trace)\n`)
      const task = (t) => `${ms(t.longestWall)} (CPU ${ms(t.longestCpu)})`
      table([
        ['figure', 'during the burst', 'peer: the same page idle', 'target'],
        ['list reloads', reloads, '-', `1: ${reloads === 1 ? 'met' : 'NOT met'}`],
        ['longest main-thread task', task(busy), task(idle), `< 50 ms: ${busy.longestWall < 50 ? 'met' : 'NOT met'}`],
        ['most CPU time of one task', ms(busy.mostCpu), ms(idle.mostCpu), `< 50 ms: ${busy.mostCpu < 50 ? 'met' : 'NOT met'}`],
        ['tasks of 50 ms or more', `${busy.over50} of ${busy.count}`, `${idle.over50} of ${idle.count}`, '0'],
        ['messages added to the view', after.shown - shownBefore, '-', `${BURST}`],
        ['view at its newest end afterwards', after.atNewestEnd ? 'yes' : 'no', '-', 'yes'],
      ])
      const inside = (t) => t.inside.map(([name, time]) => `${name} ${time.toFixed(1)}`).join(', ')
      console.log(`inside the burst's longest task (ms): ${inside(busy)}`)
      console.log(`before the burst, the page's first visitor message (creating the audio output): longest task ${task(firstTone)}; inside: ${inside(firstTone)}`)

      console.log(`\nJS heap (after garbage collection), ${RECENT} conversations of 30 messages\n`)
      table([
        ['state', 'used heap', 'beside the 1st conversation open'],
        ['peer: workbench with no conversation open', mb(heapWelcome), kb(heapWelcome - heapFirst)],
        ['1st conversation open', mb(heapFirst), '-'],
        [`round 1: ${RECENT}th conversation open`, mb(rounds[0].last), kb(rounds[0].last - heapFirst)],
        ['round 1: 1st conversation open again', mb(rounds[0].first), kb(rounds[0].first - heapFirst)],
        [`round 2: ${RECENT}th conversation open`, mb(rounds[1].last), kb(rounds[1].last - heapFirst)],
        ['round 2: 1st conversation open again', mb(rounds[1].first), kb(rounds[1].first - heapFirst)],
      ])
      console.log(`kept over round 2 (the same conversation on screen before and after it): ${kb(rounds[1].first - rounds[0].first)}`)
      await fresh.context.close()
    } finally {
      await browser.close()
    }
  } finally {
    stopAll()
    await sleep(300)
    rmSync(work, { recursive: true, force: true })
  }
}

main().catch((err) => {
  console.error(err)
  process.exitCode = 1
})
