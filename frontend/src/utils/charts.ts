// ECharts through its core with only what the dashboards draw, so that a page with a chart
// loads the line chart and nothing else of the library.
import { init, use } from 'echarts/core'
import type { ComposeOption, ECharts } from 'echarts/core'
import { LineChart } from 'echarts/charts'
import type { LineSeriesOption } from 'echarts/charts'
import { GridComponent, TooltipComponent } from 'echarts/components'
import type { GridComponentOption, TooltipComponentOption } from 'echarts/components'
import { CanvasRenderer } from 'echarts/renderers'

use([LineChart, GridComponent, TooltipComponent, CanvasRenderer])

export type LineChartOption = ComposeOption<LineSeriesOption | GridComponentOption | TooltipComponentOption>

export interface TrendSeries {
  name: string
  /** A six-digit hex colour such as "#0052d9". */
  color: string
  dates: readonly string[]
  values: readonly number[]
}

/**
 * One smooth line over the days, its area fading from 15% of the line's colour at the top
 * ("26" as the alpha byte) to nothing at the bottom ("00").
 */
export function trendLineOption(series: TrendSeries): LineChartOption {
  return {
    grid: { left: 40, right: 20, top: 24, bottom: 32, containLabel: true },
    tooltip: { trigger: 'axis', backgroundColor: '#fff' },
    xAxis: { type: 'category', boundaryGap: false, data: [...series.dates] },
    yAxis: { type: 'value', minInterval: 1 },
    series: [
      {
        name: series.name,
        type: 'line',
        smooth: true,
        symbol: 'circle',
        symbolSize: 6,
        data: [...series.values],
        itemStyle: { color: series.color },
        lineStyle: { width: 2, color: series.color },
        areaStyle: {
          color: {
            type: 'linear',
            x: 0,
            y: 0,
            x2: 0,
            y2: 1,
            colorStops: [
              { offset: 0, color: `${series.color}26` },
              { offset: 1, color: `${series.color}00` },
            ],
          },
        },
      },
    ],
  }
}

/**
 * A chart in `element` that follows the element's size (the card's width changes with the
 * window and with the side bar). Returns the chart and a function that releases both.
 */
export function mountLineChart(element: HTMLElement, option: LineChartOption): { chart: ECharts; dispose: () => void } {
  const chart = init(element)
  chart.setOption(option)
  let observer: ResizeObserver | undefined
  const resize = () => chart.resize()
  if (typeof ResizeObserver !== 'undefined') {
    observer = new ResizeObserver(resize)
    observer.observe(element)
  } else {
    window.addEventListener('resize', resize)
  }
  return {
    chart,
    dispose: () => {
      observer?.disconnect()
      window.removeEventListener('resize', resize)
      chart.dispose()
    },
  }
}
