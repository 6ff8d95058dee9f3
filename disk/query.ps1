<#
  The disk query: every whole disk with the facts that decide whether it may be offered as a
  card, written to standard output as one compact JSON array. Any error ends the script with a
  failure status. The script is passed on the command line, so it uses no double quotes.
#>
$ErrorActionPreference = 'Stop'
$systemDrive = $env:SystemDrive

$disks = @(foreach ($drive in @(Get-CimInstance -ClassName Win32_DiskDrive)) {
    # A missing number stays null, so that the program refuses the list instead of taking disk 0.
    $index = $null
    if ($null -ne $drive.Index) { $index = [int]$drive.Index }

    # Get-Disk may not know the disk; then its facts stay null.
    $disk = $null
    if ($null -ne $index) { $disk = Get-Disk -Number $index -ErrorAction SilentlyContinue }
    $busType = $null
    $exactSize = $null
    $isBoot = $null
    $isSystem = $null
    $isReadOnly = $null
    $serialNumber = $null
    if ($disk) {
        $busType = [string]$disk.BusType
        $exactSize = [uint64]$disk.Size
        # A status Get-Disk leaves empty stays null: the disk then counts as the system disk.
        if ($null -ne $disk.IsBoot) { $isBoot = [bool]$disk.IsBoot }
        if ($null -ne $disk.IsSystem) { $isSystem = [bool]$disk.IsSystem }
        if ($null -ne $disk.IsReadOnly) { $isReadOnly = [bool]$disk.IsReadOnly }
        # Tells this medium from another in the same reader; the writer compares it again.
        if ($null -ne $disk.SerialNumber) { $serialNumber = [string]$disk.SerialNumber }
    }

    $partitions = @(Get-CimAssociatedInstance -InputObject $drive -ResultClassName Win32_DiskPartition)
    $volumes = @(foreach ($partition in $partitions) {
        Get-CimAssociatedInstance -InputObject $partition -ResultClassName Win32_LogicalDisk
    })
    $letters = @(foreach ($volume in $volumes) { [string]$volume.DeviceID })
    $driveTypes = @(foreach ($volume in $volumes) { [int]$volume.DriveType })

    [pscustomobject]@{
        Index            = $index
        Model            = [string]$drive.Model
        InterfaceType    = [string]$drive.InterfaceType
        MediaType        = [string]$drive.MediaType
        PNPDeviceID      = [string]$drive.PNPDeviceID
        BusType          = $busType
        ExactSize        = $exactSize
        IsBoot           = $isBoot
        IsSystem         = $isSystem
        IsReadOnly       = $isReadOnly
        SerialNumber     = $serialNumber
        BootPartition    = @($partitions | Where-Object { $_.BootPartition }).Count -gt 0
        HoldsSystemDrive = $letters -contains $systemDrive
        Letters          = $letters
        DriveTypes       = $driveTypes
    }
})

# The console code page would garble characters outside ASCII; as JSON escapes they survive it.
$json = ConvertTo-Json -InputObject $disks -Depth 4 -Compress
[regex]::Replace($json, '[^\x00-\x7F]', { param($found) '\u{0:x4}' -f [int][char]$found.Value })
