-- GET of one site by a random existing id.
--   wrk ... -s by_id.lua http://HOST:PORT -- /api/.../sites/ IDS_FILE
-- The requests are formatted once per thread and picked at random, so that wrk spends its CPU
-- on sending rather than on building requests.
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(dir .. "report.lua")

local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("thread_no", threads)
end

local pool = {}
function init(args)
  local prefix, ids = args[1], args[2]
  for id in io.lines(ids) do
    pool[#pool + 1] = wrk.format("GET", prefix .. id)
  end
  if #pool == 0 then
    error("no ids in " .. ids)
  end
  math.randomseed(os.time() * 1000 + (thread_no or 0))
end

function request()
  return pool[math.random(#pool)]
end
