import { createApp } from 'vue'
import { createPinia } from 'pinia'
// Theme tokens of the component library; each component brings its own styles.
import 'tdesign-vue-next/es/style/index.css'
import './styles/global.css'
import App from './App.vue'
import { createAppRouter } from './router'

const app = createApp(App)
app.use(createPinia())
app.use(createAppRouter())
// TDesign and its chat components are resolved per page at build time rather
// than installed whole, so that a page loads only the components it uses.
app.mount('#app')

export { useAuthStore } from './stores/auth'
export { realtime } from './stores/realtime'
