import { startRun } from './servers'

export default async function globalSetup(): Promise<void> {
  const state = await startRun()
  console.log(`[e2e] host ${state.hostUrl} → backend http://${state.backendHost}:${state.backendPort} (data in ${state.dataDir})`)
}
