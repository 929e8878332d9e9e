-- GET /api/v1/user/sessions (first page of "my") as the agent whose token is in BENCH_TOKEN.
wrk.method = "GET"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("BENCH_TOKEN")
wrk.path = "/api/v1/user/sessions?status=my&version=0"

function response(status, headers, body)
  if status ~= 200 or not body:find('"code":0', 1, true) then
    io.stderr:write("unexpected answer: " .. status .. " " .. body:sub(1, 200) .. "\n")
    wrk.thread:stop()
  end
end
