import process from 'node:process'
import { endRun, loadState } from './servers'

export default async function globalTeardown(): Promise<void> {
  // Nothing to stop when global setup failed before any server started.
  if (!process.env.VELMORA_E2E_STATE) return
  await endRun(loadState())
}
