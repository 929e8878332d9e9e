// The two real servers of an end-to-end run: the host in serve mode and the bundled backend on
// the origin the host was built for. Global setup starts them; a test that needs the backend gone
// stops and restarts it through the same functions, so the run's state lives in one JSON file.
import { spawn } from 'node:child_process'
import { closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createServer, connect } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import process from 'node:process'

export const repoRoot = resolve(import.meta.dirname, '..', '..')
export const artifactsDir = join(repoRoot, 'test-artifacts', 'e2e')

/** Password of every demo account of the run (passed to the backend, never printed by it). */
export const DEMO_PASSWORD = 'E2e-demo-2026'

export interface RunState {
  dir: string
  hostPid: number
  hostUrl: string
  backendPid: number
  backendBinary: string
  backendHost: string
  backendPort: number
  dataDir: string
}

const STATE_ENV = 'VELMORA_E2E_STATE'
export const URL_ENV = 'VELMORA_E2E_URL'

function buildDir(): string {
  return resolve(repoRoot, process.env.VELMORA_E2E_BUILD ?? 'build')
}

function binary(relative: string): string {
  const path = join(buildDir(), relative)
  if (!existsSync(path)) {
    throw new Error(`${path} is missing: build host and backend first (scripts/build), or set VELMORA_E2E_BUILD to a build folder`)
  }
  return path
}

const sleep = (ms: number) => new Promise((done) => setTimeout(done, ms))

function alive(pid: number): boolean {
  // 0 and negative ids name process groups (this one included), never a server of the run.
  if (!Number.isInteger(pid) || pid <= 0) return false
  try {
    process.kill(pid, 0)
    return true
  } catch {
    return false
  }
}

/**
 * Starts a server with its output in a log file (no pipe ties it to this process, so a test
 * worker may start one that outlives it) and waits for the line that announces its address.
 */
async function startLogged(command: string, args: string[], log: string, ready: RegExp, timeoutMs = 20000) {
  const fd = openSync(log, 'a')
  const child = spawn(command, args, { stdio: ['ignore', fd, fd] })
  closeSync(fd)
  let exit: string | undefined
  child.once('exit', (code, signal) => {
    exit = `exited with ${code ?? signal}`
  })
  const deadline = Date.now() + timeoutMs
  for (;;) {
    const match = ready.exec(readFileSync(log, 'utf8'))
    if (match) return { pid: child.pid as number, match }
    if (exit !== undefined || Date.now() > deadline) {
      if (exit === undefined) child.kill('SIGKILL')
      throw new Error(`${command} ${args.join(' ')} ${exit ?? 'did not start in time'}; its log (${log}):\n${readFileSync(log, 'utf8')}`)
    }
    await sleep(50)
  }
}

async function portIsFree(host: string, port: number): Promise<boolean> {
  return new Promise((done) => {
    const probe = createServer()
    probe.once('error', () => done(false))
    probe.listen(port, host, () => probe.close(() => done(true)))
  })
}

async function portRefuses(host: string, port: number): Promise<boolean> {
  return new Promise((done) => {
    const socket = connect(port, host)
    socket.once('connect', () => {
      socket.destroy()
      done(false)
    })
    socket.once('error', () => done(true))
  })
}

/** Sends SIGTERM, waits for the process to go (SIGKILL after the grace time). */
export async function stopProcess(pid: number, graceMs = 10000): Promise<void> {
  if (!alive(pid)) return
  process.kill(pid, 'SIGTERM')
  const deadline = Date.now() + graceMs
  while (alive(pid) && Date.now() < deadline) await sleep(50)
  if (alive(pid)) process.kill(pid, 'SIGKILL')
}

/** The backend origin compiled into the host, read from the start page it serves. */
async function compiledBackend(hostUrl: string): Promise<{ host: string; port: number }> {
  const page = await (await fetch(hostUrl)).text()
  const origin = /window\.__DESKTOP_BACKEND__="([^"]*)"/.exec(page)?.[1]
  if (!origin) throw new Error(`the host's start page carries no backend origin:\n${page}`)
  const url = new URL(origin)
  if (url.protocol !== 'http:' || url.hostname !== '127.0.0.1' || url.port === '' || url.pathname !== '/') {
    throw new Error(
      `the host was built for the backend ${origin}; the end-to-end run needs http://127.0.0.1:PORT ` +
        '(scripts/build uses http://127.0.0.1:8600)',
    )
  }
  return { host: url.hostname, port: Number(url.port) }
}

export async function startBackend(state: RunState): Promise<void> {
  if (!(await portIsFree(state.backendHost, state.backendPort))) {
    throw new Error(
      `${state.backendHost}:${state.backendPort} is taken; the host under test relays there, so the run's ` +
        'backend must listen on it. Stop whatever listens there (scripts/run starts a backend on it) and run again.',
    )
  }
  const { pid } = await startLogged(
    state.backendBinary,
    ['--listen', `${state.backendHost}:${state.backendPort}`, '--data', state.dataDir, '--demo', '--demo-password', DEMO_PASSWORD],
    join(state.dir, 'backend.log'),
    /\[backend\] listening on http:\/\/\S+/,
  )
  state.backendPid = pid
  saveState(state)
}

export async function stopBackend(state: RunState): Promise<void> {
  await stopProcess(state.backendPid)
  const deadline = Date.now() + 5000
  while (!(await portRefuses(state.backendHost, state.backendPort))) {
    if (Date.now() > deadline) throw new Error(`the backend still answers on port ${state.backendPort} after stopping`)
    await sleep(50)
  }
}

export async function startRun(): Promise<RunState> {
  const hostBinary = binary('host/velmora-host')
  const backendBinary = binary('backend/velmora-backend')
  const dir = mkdtempSync(join(tmpdir(), 'velmora-e2e-'))
  const host = await startLogged(
    hostBinary,
    ['--serve', '127.0.0.1:0'],
    join(dir, 'host.log'),
    /\[serve\] listening on (http:\/\/127\.0\.0\.1:\d+)\//,
  )
  const state: RunState = {
    dir,
    hostPid: host.pid,
    hostUrl: host.match[1] as string,
    backendPid: 0,
    backendBinary,
    backendHost: '',
    backendPort: 0,
    dataDir: join(dir, 'data'),
  }
  process.env[STATE_ENV] = join(dir, 'state.json')
  process.env[URL_ENV] = state.hostUrl
  saveState(state)
  try {
    const backend = await compiledBackend(state.hostUrl)
    state.backendHost = backend.host
    state.backendPort = backend.port
    await startBackend(state)
  } catch (error) {
    await stopProcess(state.hostPid)
    throw error
  }
  return state
}

export function loadState(): RunState {
  const path = process.env[STATE_ENV]
  if (!path) throw new Error(`${STATE_ENV} is not set: run the suite through playwright.config.ts`)
  return JSON.parse(readFileSync(path, 'utf8')) as RunState
}

function saveState(state: RunState): void {
  writeFileSync(join(state.dir, 'state.json'), JSON.stringify(state, null, 2))
}

/** Stops both servers and keeps their logs beside the test artifacts. */
export async function endRun(state: RunState): Promise<void> {
  await Promise.all([stopProcess(state.backendPid), stopProcess(state.hostPid)])
  const logs = join(artifactsDir, 'servers')
  mkdirSync(logs, { recursive: true })
  for (const name of ['host.log', 'backend.log']) {
    const from = join(state.dir, name)
    if (existsSync(from)) writeFileSync(join(logs, name), readFileSync(from))
  }
  rmSync(state.dir, { recursive: true, force: true })
}
