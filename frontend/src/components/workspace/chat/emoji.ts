// Four of these carry the emoji variation selector (U+FE0F) so that they draw as emoji.
export const EMOJI: readonly string[] = [
  '😀', '😃', '😄', '😁', '😆', '😅', '🤣', '😂', '🙂', '🙃', '😉', '😊', '😇',
  '❤️', '🧡', '💛', '💚', '💙', '💜', '🖤', '🤍', '💕', '💞', '💓', '💗', '💖', '💘', '💝',
  '👍', '👎', '👌', '✌️', '🤞', '🤟', '🤘', '👋', '🙏', '💪', '🤝', '👏', '👐',
  '😍', '🥰', '😘', '😗', '😚', '😙', '😋', '😛', '😜', '🤪', '😝', '🤑', '🤗', '🤭', '🤫', '🤔',
  '🔥', '⭐', '✨', '💯', '✅', '❌', '⚠️', '❓', '🎉', '🎊', '🎈', '🎁', '💐', '🌹', '🌟', '☀️',
]

/** Tabs are consecutive runs of the list, except "常用", which repeats its first 20. */
export const EMOJI_TABS: ReadonlyArray<{ label: string; emoji: readonly string[] }> = [
  { label: '常用', emoji: EMOJI.slice(0, 20) },
  { label: '笑脸', emoji: EMOJI.slice(0, 13) },
  { label: '爱心', emoji: EMOJI.slice(13, 22) },
  { label: '手势', emoji: EMOJI.slice(22, 34) },
  { label: '表情', emoji: EMOJI.slice(34, 50) },
  { label: '其他', emoji: EMOJI.slice(50) },
]
