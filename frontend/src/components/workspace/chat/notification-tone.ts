export const SOUND_KEY = 'agent_sound'

/** Only "off" silences the tone; no value, or any other, means on. */
export function readSoundSetting(): boolean {
  try {
    return localStorage.getItem(SOUND_KEY) !== 'off'
  } catch {
    return true
  }
}

export function writeSoundSetting(on: boolean): void {
  try {
    localStorage.setItem(SOUND_KEY, on ? 'on' : 'off')
  } catch {
    // The setting then lasts for this page only.
  }
}

const TONE_MS = 300

type AudioContextClass = typeof AudioContext

function audioContextClass(): AudioContextClass | undefined {
  const scope = globalThis as { AudioContext?: AudioContextClass; webkitAudioContext?: AudioContextClass }
  return scope.AudioContext ?? scope.webkitAudioContext
}

/**
 * The visitor-message tone: a sine at 800 Hz rising to 1000 Hz after 0.1 s, fading from
 * 0.15 to 0.01 by 0.3 s. The audio output is created at the first tone and kept until close().
 */
export class NotificationTone {
  private context: AudioContext | null = null
  private lastStart = -Infinity

  play(): void {
    // A tone is 0.3 s long: tones started while one still sounds would only pile up in a burst.
    const now = Date.now()
    if (now - this.lastStart < TONE_MS) return
    this.lastStart = now
    try {
      if (!this.context) {
        const Context = audioContextClass()
        if (!Context) return
        this.context = new Context()
      }
      const ctx = this.context
      if (ctx.state === 'suspended') void ctx.resume().catch(() => undefined)
      const start = ctx.currentTime
      const oscillator = ctx.createOscillator()
      const gain = ctx.createGain()
      oscillator.type = 'sine'
      oscillator.frequency.setValueAtTime(800, start)
      oscillator.frequency.setValueAtTime(1000, start + 0.1)
      gain.gain.setValueAtTime(0.15, start)
      gain.gain.exponentialRampToValueAtTime(0.01, start + 0.3)
      oscillator.connect(gain)
      gain.connect(ctx.destination)
      oscillator.start(start)
      oscillator.stop(start + 0.3)
    } catch {
      // A tone that cannot play is no reason to disturb the agent.
    }
  }

  close(): void {
    const ctx = this.context
    this.context = null
    if (ctx) void ctx.close().catch(() => undefined)
  }
}
