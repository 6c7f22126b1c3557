-- Morvish: turns the game's combat logging on, with Advanced Combat Logging,
-- whenever the player is in a dungeon or a raid. It reads no combat events,
-- shows nothing in combat, keeps no settings and never turns logging off.

-- A check waits this long after the event that asked for it, so the events of
-- one loading screen make a single check: the game allows 5 calls of
-- LoggingCombat in 10 s, shared with every addon and /combatlog, and a check
-- spends 2.
local SETTLE = 3
local RETRY_AFTER = 10
local MAX_RETRIES = 3

local frame = CreateFrame("Frame")
local scheduled = false
local retries = 0

local check

local function schedule(delay)
  if scheduled then
    return
  end
  scheduled = true
  C_Timer.After(delay, check)
end

local function retry()
  if retries < MAX_RETRIES then
    retries = retries + 1
    schedule(RETRY_AFTER)
  end
end

-- Asks LoggingCombat; nil when the game refused the call (its rate limit) or
-- the call failed.
local function logging_combat(...)
  local ok, answer = pcall(LoggingCombat, ...)
  if not ok then
    return nil
  end
  return answer
end

local function in_dungeon_or_raid()
  local ok, _, instance_type = pcall(GetInstanceInfo)
  return ok and (instance_type == "party" or instance_type == "raid")
end

-- Turns Advanced Combat Logging on when it is off; true when this call did.
local function advanced_on()
  local ok, value = pcall(function()
    return C_CVar.GetCVar("advancedCombatLogging")
  end)
  if not ok or value ~= "0" then
    return false
  end
  local set, done = pcall(function()
    return C_CVar.SetCVar("advancedCombatLogging", "1")
  end)
  return set and done and true or false
end

check = function()
  scheduled = false
  if not in_dungeon_or_raid() then
    return
  end
  if InCombatLockdown() then
    -- Never in combat: the end of combat asks again.
    frame:RegisterEvent("PLAYER_REGEN_ENABLED")
    return
  end
  local switched = advanced_on()
  local on = logging_combat()
  if on == nil then
    retry()
    return
  end
  if on then
    retries = 0
    return
  end
  if logging_combat(true) then
    retries = 0
    if switched then
      print("Morvish: combat logging on (with Advanced Combat Logging).")
    else
      print("Morvish: combat logging on.")
    end
  else
    retry()
  end
end

frame:SetScript("OnEvent", function(_, event)
  if event == "PLAYER_REGEN_ENABLED" then
    frame:UnregisterEvent("PLAYER_REGEN_ENABLED")
  end
  retries = 0
  schedule(SETTLE)
end)

-- A loading screen (entering an instance, logging in, reloading), a zone
-- change without one, and a keystone's countdown (out of combat).
frame:RegisterEvent("PLAYER_ENTERING_WORLD")
frame:RegisterEvent("ZONE_CHANGED_NEW_AREA")
frame:RegisterEvent("CHALLENGE_MODE_START")
